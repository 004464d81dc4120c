#pragma once
// An update-hub stand-in on loopback for the version check, upgrade-package and IP-library
// tests. Endpoints: /api/v1/version, /api/v1/notices, /api/v1/ipgeo (scripted JSON answers)
// and file downloads (any other path added with addFile) that honour "Range: bytes=N-" with
// 206 and Content-Range. Every request is logged with its path, query and Range header.
//
//   testsupport::HubStandIn hub;
//   hub.setJSON("/api/v1/version", R"({"success":true,"data":{"latest":"3.49.5"}})");
//   hub.fail("/api/v1/version", {testsupport::HubFailure::Status500}, 2);  // the next two calls fail
//   hub.addFile("/pkg/tilvar-3.49.5.zip", bytes);
//   // The server of the test build asks http://hub.tilvar.test: hub.resolveEntry() points it here.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/mini_http.h"

namespace testsupport {

enum class HubFailure {
  Status500,     // 500 with a short text (files too)
  NotJSON,       // 200 with a body that is not JSON
  Oversize,      // 200 with a body of 5 MiB
  Slow,          // the answer trickles out one byte every 50 ms
  DataArray,     // {"success":true,"data":[]}
  SuccessFalse,  // {"success":false,"message":"no"}
  RangeIgnored,  // files: 200 with the whole file although a range was asked for
  RangeNotSatisfiable,  // files: 416
  NoLength,      // files: no Content-Length (the body ends with the connection)
  DropMidBody,   // files: the connection closes after half the body
  Redirect,      // 302 to the same path with "?moved=1"
  WrongDigest,   // files: the bytes of the file with the last one changed
  Hang,          // no answer at all until the stand-in is destroyed (then the connection closes)
};

struct HubLogEntry {
  std::string path, query, range;
};

class HubStandIn {
 public:
  HubStandIn();
  ~HubStandIn();
  int port() const { return server_.port(); }
  std::string url(const std::string& pathAndQuery = "/") const { return server_.url(pathAndQuery); }
  // "hub.tilvar.test:80:127.0.0.1:PORT" for TILVAR_TEST_RESOLVE.
  std::string resolveEntry(const std::string& name = "hub.tilvar.test", int namePort = 80) const;

  void setJSON(const std::string& path, const std::string& body, int status = 200);
  // An answer for one exact query of the path (before the path's own answer).
  void setJSONFor(const std::string& path, const std::string& query, const std::string& body, int status = 200);
  void addFile(const std::string& path, const std::string& content);
  // The next `times` requests of the path fail this way (times < 0: every request).
  void fail(const std::string& path, HubFailure how, int times = -1);
  void clearFailures();
  // Every request of the path answers 302 to location (any address, any scheme).
  void redirectTo(const std::string& path, const std::string& location);
  // The next request of the path runs fn before it is answered (e.g. to change a file the
  // server is about to read once the answer is in).
  void beforeAnswer(const std::string& path, std::function<void()> fn);

  std::vector<HubLogEntry> log() const;
  std::vector<HubLogEntry> log(const std::string& path) const;
  // Blocks until n requests of the path have come in (true), or the guard has passed (false).
  bool waitForRequests(const std::string& path, std::size_t n,
                       std::chrono::milliseconds guard = std::chrono::seconds(60)) const;

 private:
  MiniReply handle(const MiniRequest& r);
  MiniReply reply(const MiniRequest& r);
  MiniReply fileReply(const std::string& content, const std::string& range, HubFailure* how);

  mutable std::mutex mu_;
  std::condition_variable released_;
  mutable std::condition_variable logged_;
  bool closing_ = false;
  std::map<std::string, std::pair<int, std::string>> json_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<HubFailure, int>> failures_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<HubLogEntry> log_;
  MiniHttpServer server_;
};

}  // namespace testsupport
