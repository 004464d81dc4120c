/*
 * Opens TCP connections to loopback, writes HTTP/1.1 requests and parses the answers. A request
 * goes out through send(); read() then calls fill() to append received bytes to the connection's
 * buf_ until the head and the body are there. Bytes past the end of an answer with a known length
 * stay in buf_ for the next read(), which lets one connection carry several answers. Socket
 * failures show up as a descriptor of -1, as false or as nullopt.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: passing tolower a negative char value is undefined, and header bytes above
  // 127 can be negative.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// Returns a connected descriptor that the caller must close, or -1. The failing paths close the
// socket first.
int connectTo(int port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    // Binding before connect fixes the local address; the port in s stays 0, so the kernel picks a
    // free one.
    if (::inet_pton(AF_INET, source, &s.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // With TCP_NODELAY, small writes go out at once instead of waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return {};
}

bool HttpResponse::has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return true;
  return false;
}

// Keeps repeated headers in the order they arrived, such as several Set-Cookie lines, where
// header() gives just the first.
std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) out.push_back(v);
  return out;
}

HttpConnection::HttpConnection(int port) : fd_(connectTo(port)) {}

HttpConnection::HttpConnection(int port, const char* sourceAddress) : fd_(connectTo(port, sourceAddress)) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor becomes -1, or both destructors would close the same socket.
HttpConnection::HttpConnection(HttpConnection&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Does one poll and one recv, adding at most 16384 bytes to buf_. False stands for a passed
// deadline, an error and the peer's close alike. A remainder below 1 ms is cut to 0 and counts as
// passed.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(left.count())) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, std::size_t(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::read(bool headRequest, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  // One deadline covers head and body together, so a slowly trickling answer can't extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  HttpResponse r;
  // head and the views cut from it point into buf_, so the status and headers must be copied out
  // before the erase below.
  std::string_view head(buf_.data(), end);
  auto lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and takes 3 characters, so a usable status
  // line has at least 12.
  if (status.size() < 12) return std::nullopt;
  r.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  // Drops the head and its 4-byte blank-line ending; what is left is the body or the start of the
  // next answer.
  buf_.erase(0, end + 4);
  // These answers end at the head, even when a Content-Length is present; waiting for a body would
  // run into the deadline.
  bool noBody = headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) return r;
  std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    std::size_t n = std::stoul(cl);
    while (buf_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    // Takes exactly n bytes: with 120 buffered and a length of 100, 20 stay for the next read(). A
    // body that ends early gives nullopt above.
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else {
    // Without a length the body runs until fill() fails, normally because the peer closed the
    // connection.
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

// Received data is thrown away without passing through buf_, so answers still wanted must be read
// first. End of stream and a receive error both count as closed.
bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // At least 1 ms, since a remainder cut to 0 would make poll return at once.
    if (::poll(&p, 1, int(std::max<long>(1, left.count()))) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::optional<HttpResponse> HttpConnection::request(std::string_view method, std::string_view target,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasCL = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (ieq(k, "Content-Length")) hasCL = true;
  }
  // A Content-Length given by the caller wins, so a test can announce a length that differs from
  // the body.
  if (!body.empty() && !hasCL) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!send(req)) return std::nullopt;
  return read(method == "HEAD");
}

std::optional<HttpResponse> httpRequest(int port, std::string_view method, std::string_view target,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::string_view body) {
  HttpConnection c(port);
  if (!c.connected()) return std::nullopt;
  // Asks the server to close after answering, which also ends a body sent without a length.
  headers.emplace_back("Connection", "close");
  return c.request(method, target, std::move(headers), body);
}

// Port 0 in the bind lets the kernel choose; getsockname then tells which one it was. port_ stays
// 0 if a step fails.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives -1 when the limits can't be read; a soft limit already equal to the hard one is left
// alone.
long raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return long(rl.rlim_cur);
}

}  // namespace testsupport
