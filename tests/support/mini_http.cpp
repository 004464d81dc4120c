/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which parses
 * a single request, records it, calls the handler and sends the reply. The recorded requests and
 * the list of connection threads are shared under mu_, and stop_ tells the loops to end. The
 * handler runs on connection threads without mu_ held, so calls can overlap and a handler with
 * state of its own needs its own lock.
 */
#include "support/mini_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

// Turns "a%20b+c" into "a b c". A % with fewer than two characters after it is copied as it
// stands.
std::string urlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Items are split at & and = before decoding, so an encoded %26 or %3D stays inside its value. The
// first match wins, and a missing parameter looks the same as an empty one.
std::string MiniRequest::param(const std::string& name, bool fromBody) const {
  std::string_view rest = fromBody ? std::string_view(body) : std::string_view(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    auto eq = item.find('=');
    if (urlDecode(item.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : urlDecode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

MiniHttpServer::MiniHttpServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("mini http: cannot listen");
  // The address was bound with port 0, which lets the kernel pick a free port; getsockname reads
  // back which one.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since the loop uses listenFd_ as soon as it runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

MiniHttpServer::~MiniHttpServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // The acceptor is joined before conns_ is taken, so no connection thread can be added after the
  // swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    // The threads are moved out under the lock but joined without it: serveConn locks mu_ to
    // record its request, and joining while holding it could deadlock.
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
}

std::string MiniHttpServer::url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<MiniRequest> MiniHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void MiniHttpServer::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void MiniHttpServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 200 ms timeout makes an idle loop come back to look at stop_.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] { serveConn(fd); });
  }
}

namespace {
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take part of the data, so the loop drops what went out and
    // goes on.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

void MiniHttpServer::serveConn(int fd) {
  // This bounds the drain loop at the end, which calls recv without polling first: a silent peer
  // holds the thread for about 10 seconds at most.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  char tmp[8192];
  auto readMore = [&]() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // A connection that ends or stalls before the blank line is closed without being recorded or
  // answered.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) return (void)::close(fd);
  MiniRequest req;
  std::string head = buf.substr(0, end);
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The target lies between the first and last space: in "GET /a?b=1 HTTP/1.1" these are at 3 and
  // 10, which gives "/a?b=1".
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  // Bytes that arrived along with the head stay in buf as the start of the body.
  buf.erase(0, end + 4);
  // If the peer stops early, the handler still gets the part of the body that came.
  while (buf.size() < want)
    if (!readMore()) break;
  req.body = buf.substr(0, want);
  {
    // Recorded before the handler runs, so a test can see a request whose answer is still pending.
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  MiniReply rep = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nConnection: close\r\n";
  for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
  // The length is that of the full body even when dropAfter cuts it, so the client can notice the
  // missing bytes.
  if (rep.sendLength) out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
  out += "\r\n";
  if (sendAll(fd, out) && req.method != "HEAD") {
    std::string_view body = rep.body;
    if (rep.dropAfter) body = body.substr(0, std::min(*rep.dropAfter, body.size()));
    if (rep.chunkDelayMs > 0) {
      for (char c : body) {
        // Checked before each byte so that a slow reply does not hold up the destructor for the
        // whole body.
        if (stop_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(rep.chunkDelayMs));
        if (!sendAll(fd, std::string_view(&c, 1))) break;
      }
    } else {
      sendAll(fd, body);
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the peer read everything before the close.
  while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace testsupport
