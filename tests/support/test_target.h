#pragma once
// A local HTTP/1.1, HTTPS and HTTP/2 server that stands in for monitored sites
// in tests and benchmarks. It listens on a loopback address (port 0 picks a
// free port) until it is destroyed.
//
// Routes (query strings are ignored unless named):
//   /, /ok                 200 "ok"
//   /status/<code>         answers <code>
//   /delay/<ms>            waits <ms> milliseconds, then 200 (or ?status=<code>)
//   /redirect/<n>          302 to /redirect/<n-1>; /redirect/0 answers 200
//   /redirect-to?url=<u>   302 (or ?status=<code>) with Location <u> (percent-decoded)
//   /head-refused          HEAD answers 405, other methods 200
//   /gzip                  gzip-encoded body when the request accepts gzip
//   /big/<bytes>           200 with a body of <bytes> bytes
//   /endless               200 with a body that never ends (HTTP/1.1: chunked)
//   /reset                 the connection is reset (TCP RST), no answer
//   /h2-reset              over HTTP/2 the stream is reset with PROTOCOL_ERROR; 200 otherwise
//   anything else          404
// setStatus() overrides the answer of one path at run time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct TargetRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"
  std::string protocol;  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::int64_t atMs = 0;  // arrival, milliseconds of the steady clock
  std::string header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestTarget {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // any loopback address, e.g. "127.0.0.2" or "::1"
    std::uint16_t port = 0;
    bool tls = false;    // HTTPS with a self-signed certificate made at start
    bool http2 = true;   // with tls: offer "h2" through ALPN
  };

  TestTarget();  // plain HTTP on 127.0.0.1
  explicit TestTarget(Options opts);  // throws std::runtime_error when it cannot listen
  ~TestTarget();
  TestTarget(const TestTarget&) = delete;
  TestTarget& operator=(const TestTarget&) = delete;

  void stop();  // closes every connection and joins every thread; idempotent

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return opts_.host; }
  // "http://127.0.0.1:PORT" + pathAndQuery (IPv6 hosts in brackets).
  std::string url(std::string_view pathAndQuery = "/") const;
  // PEM of the certificate a TLS target serves (self-signed; trust it to get a verified connection).
  const std::string& certificatePEM() const { return certPEM_; }

  std::int64_t hits() const;                       // every request
  std::int64_t hits(std::string_view path) const;  // requests to one path
  std::int64_t hits(std::string_view path, std::string_view protocol) const;
  int peakConcurrency() const;      // most requests in progress at one time
  std::int64_t connections() const; // connections accepted
  void resetCounters();
  // Waits until path has had at least n requests (arrivals, before any answer); false after timeout.
  bool waitForHits(std::string_view path, std::int64_t n, std::chrono::milliseconds timeout) const;
  std::optional<TargetRequest> lastRequest(std::string_view path) const;
  std::vector<TargetRequest> requests() const;  // the last 1000, oldest first

  void setStatus(std::string path, int status);  // every method on path answers status
  void clearStatus(const std::string& path);
  // The next requests to path answer these statuses in turn (0: the path's own answer, e.g. the
  // delay of /delay/<ms>); afterwards path answers as before.
  void scriptStatuses(std::string path, std::vector<int> statuses);
  // Requests to path are held until n of them are waiting; then those n go on together and the
  // next ones wait for a group of their own. 0 ends holding (and lets every waiting request go).
  void holdInGroups(std::string path, int n);

  struct Impl;  // connection handling lives in the .cpp

 private:
  void acceptLoop();

  Options opts_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string certPEM_;
  std::unique_ptr<Impl> impl_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

}  // namespace testsupport
