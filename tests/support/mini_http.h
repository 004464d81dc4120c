#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for protocol stand-ins (OAuth2 provider, update hub):
// one request per connection, a handler per request, every request recorded.
//
//   testsupport::MiniHttpServer s([](const testsupport::MiniRequest& r) {
//     return testsupport::MiniReply{200, {{"Content-Type", "application/json"}}, "{}"};
//   });
//   s.url("/token")  // "http://127.0.0.1:PORT/token"
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct MiniRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // without the query
  std::string query;   // without "?"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  // Decoded value of a query (or form body) parameter.
  std::string param(const std::string& name, bool fromBody = false) const;
};

struct MiniReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendLength = true;              // Content-Length; without it the body ends with the connection
  std::optional<std::size_t> dropAfter{};  // close after this many body bytes
  int chunkDelayMs = 0;                // pause before each 1-byte piece (a slow answer)
};

class MiniHttpServer {
 public:
  using Handler = std::function<MiniReply(const MiniRequest&)>;
  explicit MiniHttpServer(Handler h);
  ~MiniHttpServer();
  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& pathAndQuery = "/") const;
  std::vector<MiniRequest> requests() const;
  void clearRequests();

 private:
  void acceptLoop();
  void serveConn(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<MiniRequest> requests_;
  std::vector<std::thread> conns_;
};

std::string urlDecode(std::string_view s);

}  // namespace testsupport
