#pragma once
// A small HTTP/1.1 client over loopback for tests: raw bytes in, parsed answers out,
// with keep-alive connections kept open on purpose.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header (name compared ignoring case), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  // From another loopback address of this host (such as 127.0.0.2).
  HttpConnection(int port, const char* sourceAddress);
  ~HttpConnection();
  HttpConnection(HttpConnection&& o) noexcept;
  HttpConnection(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one answer; a HEAD answer has no body whatever its Content-Length.
  std::optional<HttpResponse> read(bool headRequest = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closes the connection within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A GET (or other) request with Host and the given extra header lines; keeps the connection.
  std::optional<HttpResponse> request(std::string_view method, std::string_view target,
                                      std::vector<std::pair<std::string, std::string>> headers = {},
                                      std::string_view body = {});
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection (Connection: close).
std::optional<HttpResponse> httpRequest(int port, std::string_view method, std::string_view target,
                                        std::vector<std::pair<std::string, std::string>> headers = {},
                                        std::string_view body = {});

// A port on 127.0.0.1 that refuses connections for as long as this object lives. The socket
// stays bound without listening, so no other test process can be handed the port meanwhile
// (a port bound and released at once may be taken by a parallel test's server).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Raises the soft open-file limit to the hard limit; returns the new soft limit.
long raiseFileLimit();

}  // namespace testsupport
