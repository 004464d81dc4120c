#pragma once
// A DingTalk robot stand-in for tests: an HTTPS server on 127.0.0.1 with a certificate made at run
// time for a test host name. It checks each request's signature, answers scripted replies and
// records every request.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct DingTalkRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
  std::map<std::string, std::string> headers;              // names lower-cased
  std::string body;
  bool signed_ = false;       // carried timestamp and sign
  bool signatureOK = false;   // the sign matched the stand-in's secret
  std::chrono::steady_clock::time_point at;

  std::string param(const std::string& name) const;
};

struct DingTalkReply {
  int status = 200;
  std::string body = R"({"errcode":0,"errmsg":"ok"})";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Held this long before answering (a slow or hanging robot); the stand-in serves one request
  // at a time, so later requests wait too. Cut short when the stand-in stops.
  std::chrono::milliseconds delay{0};
};

class DingTalkStandIn {
 public:
  struct Options {
    std::string hostName = "robot.dingtalk.test";
    std::string secret;  // when set, unsigned or badly signed requests get errcode 310000
    bool tls = true;
  };
  DingTalkStandIn();
  explicit DingTalkStandIn(Options opts);
  ~DingTalkStandIn();
  DingTalkStandIn(const DingTalkStandIn&) = delete;
  DingTalkStandIn& operator=(const DingTalkStandIn&) = delete;

  int port() const { return port_; }
  const std::string& hostName() const { return opts_.hostName; }
  // "https://host:port/robot/send?access_token=TOKEN"
  std::string webhook(const std::string& token) const;
  // PEM file holding the stand-in's certificate (to trust it).
  const std::string& caFile() const { return caFile_; }
  // CURLOPT_RESOLVE entry that points the host name at the stand-in.
  std::string resolveEntry() const;

  // Replies used in order, one per request; afterwards errcode 0.
  void script(std::vector<DingTalkReply> replies);
  std::vector<DingTalkRequest> requests();
  // Waits until at least n requests were recorded.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout);

 private:
  void serve();
  void handle(int fd);
  void makeCertificate();

  Options opts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string caFile_;
  std::string keyFile_;
  void* sslCtx_ = nullptr;
  std::thread thread_;
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DingTalkReply> script_;
  std::vector<DingTalkRequest> requests_;
};

}  // namespace testsupport
