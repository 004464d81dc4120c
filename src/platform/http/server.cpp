// The only translation unit that includes Boost.Beast/Asio (they are slow to compile).
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/sniff.h"
#include "platform/http/worker_pool.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Splits at the port's colon and checks neither part: "[x:y]:80" gives "x:y" and "80", ":80" gives
// an empty host, and "x:" an empty port. "x:y:80" is refused because a second colon outside
// brackets leaves it unclear where the host ends. On false, host and port keep their old values.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host.assign(hp.substr(1, close - 1));
    port.assign(hp.substr(close + 2));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  host.assign(hp.substr(0, colon));
  port.assign(hp.substr(colon + 1));
  return true;
}

namespace {

// A value holding CR, LF or NUL could end the header block early (response splitting).
bool validHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos; }

// Informational answers, 204 and 304 end at the blank line after the head. Body bytes sent after
// them would be read by the client as the start of the next answer.
bool bodyAllowedForStatus(int s) { return !((s >= 100 && s < 200) || s == 204 || s == 304); }

std::string statusLine(int code) {
  std::string_view text = statusText(code);
  if (text.empty()) return "HTTP/1.1 " + std::to_string(code) + " status code " + std::to_string(code) + "\r\n";
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(text) + "\r\n";
}

std::string dateNow() { return httpDate(std::time(nullptr)); }

// Only chunked is implemented. With any other coding the body's end is unknown: read as
// absent, its bytes would pass for the next request on the connection.
bool transferCodingsSupported(const bhttp::request_parser<bhttp::string_body>::value_type& req) {
  // No Transfer-Encoding field at all is fine: the body is then absent or measured by
  // Content-Length.
  if (req.find(bhttp::field::transfer_encoding) == req.end()) return true;
  bool chunked = false;
  std::size_t codings = 0;
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    for (auto tok : bhttp::token_list{f.value()}) {
      ++codings;
      chunked = beast::iequals(tok, "chunked");
    }
  }
  // Codings are counted over all Transfer-Encoding fields, since a list may be split across
  // several. "chunked" passes; "gzip" (one coding, not chunked), "gzip, chunked" (two) and an
  // empty field (none) do not.
  return codings == 1 && chunked;
}

// An IPv4 client on a dual-stack socket arrives as a mapped IPv6 address and is turned back, so it
// reads the same whichever socket accepted it. Real IPv6 addresses get brackets, which keep the
// port apart from the address's own colons.
std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The peer's IP address as raw bytes (an IPv4 address written in IPv6 form as IPv4):
// the key of the per-address connection count.
std::string addressKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), 4);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    // A mapped address holds the IPv4 address in its last four bytes, from offset 12. Using just
    // those gives the same key as the AF_INET branch, so a client has one count whichever family
    // the listening socket has.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(reinterpret_cast<const char*>(&a) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&a), 16);
  }
  return {};
}

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The answer a handler builds on a worker thread; serialized once the handler returns.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  // The first call decides: it fixes the status and takes a snapshot of the headers in committed_.
  // Later calls are ignored, and later changes through header() no longer reach the client. A
  // status outside 100 to 999, such as 1000, is logged and becomes 500.
  void writeHeader(int status) override {
    if (code_) return;
    if (status < 100 || status > 999) {
      platform::log::printf("http: invalid WriteHeader code {}", status);
      status = 500;
    }
    code_ = status;
    committed_ = header_;
  }
  // Writing without a status commits 200 first, so headers have to be set before the first write.
  // For a status that has no body the data is dropped silently.
  void write(std::string_view data) override {
    if (!code_) writeHeader(200);
    if (!bodyAllowedForStatus(code_)) return;
    body_.append(data);
  }
  int status() const override { return code_; }

  void reset() {
    header_.clear();
    committed_.clear();
    code_ = 0;
    body_.clear();
  }

  // The bytes of the head and the body to send.
  void serialize(bool head, bool& close, std::string& out, std::string& body) {
    if (!code_) writeHeader(200);
    Headers h = committed_;
    bool allowed = bodyAllowedForStatus(code_);
    // The type is guessed from the body only if the handler named none. With a Content-Encoding
    // the bytes are encoded, and sniffing them would describe the encoding instead of the content.
    if (allowed && !body_.empty() && !h.has("Content-Type") && h.get("Content-Encoding").empty() &&
        !h.has("Transfer-Encoding"))
      h.set("Content-Type", detectContentType(body_));
    h.del("Transfer-Encoding");  // the whole body is known: always a Content-Length
    if (!allowed) {
      h.del("Content-Length");
    } else if (head) {
      // A HEAD answer carries the length that GET would have. The handler's own value stands,
      // otherwise the bytes it wrote are counted; if it wrote nothing, no length is sent, since 0
      // might be untrue for GET.
      if (!h.has("Content-Length") && !body_.empty()) h.set("Content-Length", std::to_string(body_.size()));
    } else {
      std::string declared = h.get("Content-Length");
      if (!declared.empty() && declared != std::to_string(body_.size()))
        platform::log::printf("http: handler declared Content-Length {} but wrote {} bytes", declared, body_.size());
      // The real size replaces whatever the handler declared. If it declared 10 and wrote 7,
      // sending 10 would leave the client waiting for three more bytes and taking them from the
      // next answer.
      h.set("Content-Length", std::to_string(body_.size()));
    }
    if (!h.has("Date")) h.set("Date", dateNow());
    // close works both ways: the caller passes in what the request asked for, and a handler can
    // add to it with "Connection: close". The caller must use the updated value to decide whether
    // to read another request.
    if (equalFold(h.get("Connection"), "close")) close = true;
    if (close) h.set("Connection", "close");

    out = statusLine(code_);
    for (const auto& [k, v] : h.entries()) {
      if (!isToken(k) || !validHeaderValue(v)) {
        platform::log::printf("http: refused response header {:?}: invalid name or CR/LF in value", k);
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    // The body is moved out, so serialize() can be called only once per answer. For HEAD and for
    // statuses without a body, the caller's string stays as it was.
    if (!head && allowed) body = std::move(body_);
  }

 private:
  Headers header_;
  Headers committed_;
  int code_ = 0;
  std::string body_;
};

}  // namespace

// Each io_context is run by one thread, and a connection stays on the context it was given. Its
// steps therefore never overlap and its fields need no lock. Other threads reach a connection by
// posting to its executor; state shared between threads has a mutex or is atomic.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  // Connection accounting. Declared before the io contexts so that it is still there
  // when sessions that a destroyed context held give their slot back.
  std::mutex connMu;
  std::size_t connCount = 0;
  std::unordered_map<std::string, std::size_t> connPerAddr;
  std::size_t refusedSinceLog = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLog;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  // Without these guards, run() would return at once on a context that has no connection yet, and
  // its thread would end. stop() drops them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
  std::unique_ptr<WorkerPool> pool;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<Error> serveErr;
  std::atomic<bool> stopped{false};
  int boundPort = 0;
  std::chrono::milliseconds delay{0};  // accept back-off

  // Every live connection, so that stop() can close them.
  struct Session;
  std::mutex sessMu;
  std::vector<std::weak_ptr<Session>> sessions;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
    // An explicit ioThreads is taken as it is. Otherwise the core count is held between 1 and 4:
    // 16 cores give 4, and an unknown count, reported as 0, gives 1.
    int n = opts.ioThreads > 0 ? opts.ioThreads : int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    for (int i = 0; i < n; ++i) {
      ctxs.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*ctxs.back()));
    }
  }

  Result<void> listen();
  Result<void> adopt(int fd);
  void accept();
  void onAcceptable(const boost::system::error_code& ec);
  // Keeps the first error only, as later ones are often its consequences. serve() polls for it
  // under the same mutex.
  void fail(std::string msg) {
    std::lock_guard lk(mu);
    if (!serveErr) serveErr = Error(std::move(msg));
  }
  // Takes a connection slot for the address; false (and counted for the log) when a
  // cap is reached.
  bool admit(const std::string& key) {
    std::lock_guard lk(connMu);
    bool overAll = opts.maxConnections > 0 && connCount >= opts.maxConnections;
    bool overAddr = false;
    if (!overAll && opts.maxConnectionsPerAddress > 0) {
      auto it = connPerAddr.find(key);
      overAddr = it != connPerAddr.end() && it->second >= opts.maxConnectionsPerAddress;
    }
    if (!overAll && !overAddr) {
      ++connCount;
      ++connPerAddr[key];
      return true;
    }
    // Refusals are reported at most once a minute, so a flood cannot fill the log. The first is
    // logged at once as 1; if 500 more follow within that minute they are only counted, and the
    // next one after it reports 501.
    ++refusedSinceLog;
    auto now = std::chrono::steady_clock::now();
    if (!lastRefusalLog || now - *lastRefusalLog >= std::chrono::minutes(1)) {
      platform::log::printf(
          "http: refused {} connection(s) over the limits ({} in all, {} per address) since the last report",
          refusedSinceLog, opts.maxConnections, opts.maxConnectionsPerAddress);
      refusedSinceLog = 0;
      lastRefusalLog = now;
    }
    return false;
  }
  // Must be called exactly once for each successful admit(), with the same key; an extra call
  // would wrap connCount at zero. Entries that reach zero are erased, so the map holds only
  // addresses with open connections.
  void release(const std::string& key) {
    std::lock_guard lk(connMu);
    --connCount;
    auto it = connPerAddr.find(key);
    if (it != connPerAddr.end() && --it->second == 0) connPerAddr.erase(it);
  }
  void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(sessMu);
    // Expired entries are swept out when the size is 128, 192 and so on, not on every call, which
    // would scan the whole list for each new connection. The list holds weak pointers, so it never
    // keeps a finished connection alive.
    if (sessions.size() > 64 && sessions.size() % 64 == 0)
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(s);
  }
};

// A session is kept alive by the callback of its pending operation, which holds a shared_ptr to
// it. The cycle is readHead, onHead, readBody if there is a body, dispatch, respond on a worker,
// writeSome, afterWrite and back to readHead. When a step starts nothing further, the last
// reference goes, and the destructor closes the socket and gives the slot back.
struct Server::Impl::Session : std::enable_shared_from_this<Session> {
  // The server outlives its sessions: stop() joins every thread that could touch one.
  Impl* srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::string remote;
  std::string addrKey;  // the slot taken by admit()
  bool first = true;
  // Write state
  std::string head, body;
  std::size_t written = 0;
  bool closeAfter = false;

  // The read buffer never holds more than a head (plus a little), whatever the peer sends.
  Session(Impl* s, tcp::socket sock, std::string key)
      : srv(s), stream(std::move(sock)), buf(s->opts.maxHeaderBytes + 16 * 1024), addrKey(std::move(key)) {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    // The peer may already be gone, in which case its address can't be read. The connection goes
    // on with a placeholder and fails at its first read.
    remote = ec ? std::string("unknown:0") : formatRemote(ep);
  }
  ~Session() { srv->release(addrKey); }

  // Runs one step of the connection; whatever it throws closes this connection only.
  template <class F>
  void guarded(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      platform::log::printf("http: connection {}: {}", remote, e.what());
      closeNow();
    } catch (...) {
      platform::log::printf("http: connection {}: unknown exception", remote);
      closeNow();
    }
  }

  void closeNow() {
    boost::system::error_code ec;
    stream.socket().close(ec);
  }

  // For callers on other threads, such as stop(): the socket is touched only on its own io thread.
  // Closing it makes the pending read or write complete with an error, which ends the session.
  void close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
    });
  }

  void readHead() {
    // A parser serves one message, so each request gets a new one. buf is kept, because it may
    // already hold the start of the next request if the client sent several without waiting.
    parser.emplace();
    parser->header_limit(std::uint32_t(std::min<std::size_t>(srv->opts.maxHeaderBytes, UINT32_MAX)));
    // The limit depends on the route, known only once the head is read; the parser
    // would otherwise test a declared length against its own default while reading it.
    parser->body_limit(boost::none);
    // The first head must arrive within readHeaderTimeout. On a reused connection idleTimeout
    // covers both the wait for the next request and the reading of its head.
    stream.expires_after(first ? srv->opts.readHeaderTimeout : srv->opts.idleTimeout);
    bhttp::async_read_header(stream, buf, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onHead(ec); });
    });
  }

  void onHead(beast::error_code ec) {
    first = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) return sendError(431, "Request Header Fields Too Large");
      if (ec == bhttp::error::body_limit) return sendError(413, "Request Entity Too Large");
      // Only a malformed head gets an answer; a peer that went away or idled out does not.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return sendError(400, "Bad Request");
      return shutdown();
    }
    auto& req = parser->get();
    for (const auto& f : req)
      if (f.name_string().size() > srv->opts.maxFieldBytes || f.value().size() > srv->opts.maxFieldBytes)
        return sendError(431, "Request Header Fields Too Large");
    if (!transferCodingsSupported(req)) return sendError(501, "Not Implemented");
    std::string_view target(req.target().data(), req.target().size());
    std::string_view method(req.method_string().data(), req.method_string().size());
    std::string rawPath(target.substr(0, target.find('?')));
    std::size_t limit = 0;
    if (srv->opts.bodyLimit) limit = srv->opts.bodyLimit(method, rawPath);
    // The route's own limit comes first, and 0 means it has none. A declared length above the
    // limit is refused here before any body is read; a chunked body declares none, so the parser
    // enforces the limit while readBody() reads it.
    if (limit == 0) limit = srv->opts.maxBodyBytes;
    parser->body_limit(limit);
    if (auto cl = parser->content_length(); cl && *cl > limit) return sendError(413, "Request Entity Too Large");
    if (parser->is_done()) return dispatch();
    // A client that waits for "100 Continue" gets it before the body is read.
    auto expect = req[bhttp::field::expect];
    if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
      // The text is put in the member head because the buffer must stay valid until the
      // asynchronous write ends. The real answer overwrites it later.
      head = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(srv->opts.writeStallTimeout);
      asio::async_write(stream, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->guarded([&] {
          if (ec) return self->shutdown();
          self->readBody();
        });
      });
      return;
    }
    readBody();
  }

  void readBody() {
    // One deadline for the whole body: it is not extended as pieces arrive, so a client that
    // trickles bytes is cut off as well.
    stream.expires_after(srv->opts.readBodyTimeout);
    bhttp::async_read(stream, buf, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] {
        if (ec == bhttp::error::body_limit) return self->sendError(413, "Request Entity Too Large");
        if (ec) {
          if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
            return self->shutdown();
          return self->sendError(400, "Bad Request");
        }
        self->dispatch();
      });
    });
  }

  void dispatch() {
    // No time-out runs while the handler works; writeSome() sets the next one when the answer is
    // ready.
    stream.expires_never();
    auto breq = parser->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(breq.method_string());
    bool targetOK = true;
    {
      std::string_view t(breq.target().data(), breq.target().size());
      if (t == "*") {
        // Accepted are "*", a path such as "/a?b=1" and an absolute form with "://". A bare
        // "host:443", as CONNECT sends it, is none of these and is answered with 400.
        req->target = "*";
      } else if (!t.starts_with("/") && t.find("://") == std::string_view::npos) {
        targetOK = false;
      } else {
        targetOK = req->setTarget(t);
      }
    }
    // The parser gives the version as one number: 11 becomes major 1 and minor 1.
    req->protoMajor = breq.version() / 10;
    req->protoMinor = breq.version() % 10;
    for (const auto& f : breq) req->header.add(std::string(f.name_string()), std::string(f.value()));
    if (req->host.empty()) req->host = req->header.get("Host");
    req->body = std::move(breq.body());
    req->remoteAddr = remote;
    bool keepAlive = breq.keep_alive();
    if (!targetOK) return sendError(400, "Bad Request");
    // HTTP/1.1 requires exactly one Host header. An older version may leave it out, but more than
    // one is refused for every version, since it would be unclear which host is meant.
    if (breq.version() >= 11 && !req->header.has("Host")) return sendError(400, "Bad Request: missing required Host header");
    if (req->header.values("Host").size() > 1) return sendError(400, "Bad Request: too many Host headers");

    bool head = req->method == "HEAD";
    auto self = shared_from_this();
    srv->pool->post([self, req, keepAlive, head] {
      // This runs on a worker, so guarded() can't be used here: it would close the socket from the
      // wrong thread. The close is posted to the connection's io thread instead.
      try {
        self->respond(*req, keepAlive, head);
      } catch (const std::exception& e) {
        platform::log::printf("http: connection {}: {}", self->remote, e.what());
        asio::post(self->stream.get_executor(), [self] { self->closeNow(); });
      } catch (...) {
        platform::log::printf("http: connection {}: unknown exception", self->remote);
        asio::post(self->stream.get_executor(), [self] { self->closeNow(); });
      }
    });
  }

  // On a worker thread: runs the handler and hands the answer back to the io thread.
  void respond(Request& r, bool keepAlive, bool head) {
    auto self = shared_from_this();
    auto req = &r;
    {
      BufferedResponse w;
      bool close = !keepAlive;
      // "OPTIONS *" asks about the server as a whole and names no path to route, so it is answered
      // here without calling the handler.
      if (req->target == "*" && req->method == "OPTIONS") {
        w.header().set("Content-Length", "0");
        w.writeHeader(200);
      } else {
        try {
          self->srv->handler(*req, w);
        } catch (const std::exception& e) {
          platform::log::printf("http: panic serving {}: {}", self->remote, e.what());
          if (w.wroteHeader()) close = true;
          else {
            // Nothing is committed yet, so the failure can still become a clean 500. Headers set
            // before the exception, for example by a wrapper around the handler, are saved across
            // reset(), which would clear them.
            Headers keep = w.header();
            w.reset();
            for (const auto& [k, v] : keep.entries()) w.header().add(k, v);
            error(w, "Internal Server Error", 500);
          }
        } catch (...) {
          platform::log::printf("http: panic serving {}", self->remote);
          close = true;
          if (!w.wroteHeader()) error(w, "Internal Server Error", 500);
        }
      }
      // The finished strings travel to the io thread in a shared pair. The session's write state
      // is changed only there, never by the worker.
      auto out = std::make_shared<std::pair<std::string, std::string>>();
      w.serialize(head, close, out->first, out->second);
      asio::post(self->stream.get_executor(), [self, out, close] {
        self->guarded([&] {
          self->head = std::move(out->first);
          self->body = std::move(out->second);
          self->closeAfter = close;
          self->written = 0;
          self->writeSome();
        });
      });
    }
  }

  // Writes in pieces so that the stall time-out measures progress, not the whole answer.
  void writeSome() {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    std::size_t total = head.size() + body.size();
    if (written >= total) return afterWrite();
    auto seq = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(bufs);
    // Skips what has been sent, across both buffers: with a head of 200 bytes and 300 written, the
    // next piece starts at byte 100 of the body. head and body must not change until written
    // reaches the total.
    seq.consume(written);
    stream.expires_after(srv->opts.writeStallTimeout);
    stream.async_write_some(seq, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->guarded([&] {
        if (ec) return self->shutdown();
        self->written += n;
        self->writeSome();
      });
    });
  }

  void afterWrite() {
    head.clear();
    body.clear();
    // During a stop the connection is closed even if the client asked to keep it, so no new
    // request is started.
    if (closeAfter || srv->stopped) return shutdown();
    readHead();
  }

  // An answer of the server itself, then the connection is closed.
  void sendError(int code, std::string_view text) {
    std::string bodyText = std::to_string(code) + " " + std::string(text);
    head = statusLine(code);
    // These headers come from the options and skip the check in BufferedResponse, so they are
    // tested here in the same way; an invalid one is left out.
    for (const auto& [k, v] : srv->opts.errorHeaders.entries())
      if (isToken(k) && validHeaderValue(v)) head += k + ": " + v + "\r\n";
    head += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
            std::to_string(bodyText.size()) + "\r\n\r\n";
    body = std::move(bodyText);
    written = 0;
    closeAfter = true;
    writeSome();
  }

  // Half-closes, then drains briefly so that the peer reads our answer instead of a reset.
  void shutdown() {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // After a time-out the stream has already closed its socket, so the half-close fails and there
    // is nothing to drain.
    if (ec || !stream.socket().is_open()) {
      stream.socket().close(ec);
      return;
    }
    auto drain = std::make_shared<std::array<char, 4096>>();
    stream.expires_after(std::chrono::seconds(2));
    drainSome(drain, 0);
  }

  void drainSome(std::shared_ptr<std::array<char, 4096>> b, std::size_t total) {
    stream.async_read_some(asio::buffer(*b), [self = shared_from_this(), b, total](beast::error_code ec, std::size_t n) {
      // Draining ends when the peer closes, after 256 KiB, or at the two-second deadline that
      // shutdown() set once for all these reads. Without both bounds a peer that keeps sending
      // could hold its connection slot.
      if (ec || total + n > (256u << 10)) return self->closeNow();
      self->guarded([&] { self->drainSome(b, total + n); });
    });
  }
};

Result<void> Server::Impl::listen() {
  if (opts.listenFd >= 0) return adopt(opts.listenFd);
  std::string host, port;
  if (!splitHostPort(opts.address, host, port)) return platform::fail("listen tcp " + opts.address + ": missing port in address");
  int portNum = 0;
  try {
    portNum = port.empty() ? 0 : std::stoi(port);
  } catch (...) {
    return platform::fail("listen tcp " + opts.address + ": unknown port");
  }
  if (portNum < 0 || portNum > 65535) return platform::fail("listen tcp " + opts.address + ": invalid port");

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty() || host == "0.0.0.0") {
    // The unspecified IPv4 address listens on both families when IPv6 is there.
    candidates.emplace_back(asio::ip::address_v6::any(), portNum);
    candidates.emplace_back(asio::ip::address_v4::any(), portNum);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, portNum);
    } else {
      tcp::resolver res(*ctxs[0]);
      auto results = res.resolve(host, port, ec);
      if (ec) return platform::fail("listen tcp " + opts.address + ": lookup " + host + ": " + ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  std::string lastErr = "no address";
  // The first candidate that binds and listens wins. For an empty host, a machine without IPv6
  // fails on the first entry and falls through to plain IPv4; only the last error is reported.
  for (const auto& ep : candidates) {
    bool dual = ep.address().is_v6() && ep.address().is_unspecified() && (host.empty() || host == "0.0.0.0");
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    tcp::acceptor acc(*ctxs[0]);
    acc.assign(ep.protocol(), fd, ec);
    // Until assign() succeeds the descriptor belongs to this function and is closed by hand.
    // Afterwards the acceptor owns it and closes it on every later failure.
    if (ec) {
      ::close(fd);
      lastErr = ec.message();
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (dual) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    setCloexec(acc.native_handle());
    // Read back from the socket because port 0, or an empty one, lets the system choose.
    boundPort = acc.local_endpoint().port();
    acceptor.emplace(std::move(acc));
    return {};
  }
  return platform::fail("listen tcp " + opts.address + ": bind: " + lastErr);
}

// Takes over a socket that is already bound and listening. Ownership passes only when assign()
// succeeds; on any earlier failure the descriptor stays open and remains the caller's.
Result<void> Server::Impl::adopt(int fd) {
  auto failed = [fd](const std::string& why) {
    return platform::fail("listen: inherited socket " + std::to_string(fd) + ": " + why);
  };
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int listening = 0;
  socklen_t optLen = sizeof listening;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return failed(std::strerror(errno));
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening)
    return failed("not a listening socket");
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return failed("not a TCP socket");
  // onAcceptable() accepts until the queue is empty. On a blocking socket that last accept4 would
  // hang the io thread and every connection on it.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed(std::strerror(errno));
  boost::system::error_code ec;
  tcp::acceptor acc(*ctxs[0]);
  acc.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return failed(ec.message());
  setCloexec(fd);
  boundPort = acc.local_endpoint().port();
  acceptor.emplace(std::move(acc));
  return {};
}

// One call waits for one readiness event. Every path through onAcceptable() that wants to go on
// must therefore call accept() again, directly or through the back-off timer.
void Server::Impl::accept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    // The accept loop must outlive a failure with one connection (such as no memory for it).
    try {
      onAcceptable(ec);
    } catch (const std::exception& e) {
      platform::log::printf("http: accept: {}", e.what());
      if (!stopped) accept();
    }
  });
}

void Server::Impl::onAcceptable(const boost::system::error_code& ec) {
  if (stopped) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    fail("accept: " + ec.message());
    return;
  }
  // At most 64 connections are taken per event. The wait is then set up again, which lets the
  // sessions that share this io thread have their turn during a rush.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // accept4 makes the socket close-on-exec atomically: a fork/exec elsewhere never inherits it.
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Temporary: wait and try again, as a busy server should.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        platform::log::printf("http: Accept error: {}; retrying in {}ms", std::strerror(e), delay.count());
        backoff.emplace(*ctxs[0]);
        backoff->expires_after(delay);
        backoff->async_wait([this](const boost::system::error_code& ec2) {
          if (!ec2 && !stopped) accept();
        });
        return;
      }
      fail(std::string("accept: ") + std::strerror(e));
      return;
    }
    delay = std::chrono::milliseconds(0);
    std::string key = addressKey(ss);
    if (!admit(key)) {
      ::close(fd);
      continue;
    }
    // Connections are dealt to the contexts in turn; with four of them, the fifth connection goes
    // to the first context again.
    auto& ctx = *ctxs[next++ % ctxs.size()];
    tcp::socket sock(ctx);
    boost::system::error_code aec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      release(key);
      continue;
    }
    sock.set_option(tcp::no_delay(true), aec);
    auto s = std::make_shared<Session>(this, std::move(sock), std::move(key));
    track(s);
    // This code runs on the first context's thread, while the session may belong to another.
    // Posting makes its first read start on its own thread, and the callback keeps the session
    // alive until then.
    asio::post(ctx, [s] { s->guarded([&] { s->readHead(); }); });
  }
  accept();
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() { stop(); }

Result<void> Server::listen() {
  // A second call does nothing, so a caller can listen first, ask port() for the chosen port, and
  // call start() later.
  if (impl_->acceptor) return {};
  return impl_->listen();
}

int Server::port() const { return impl_->boundPort; }

Result<void> Server::start() {
  if (auto r = listen(); !r) return r;
  auto& im = *impl_;
  if (!im.pool) im.pool = std::make_unique<WorkerPool>(im.opts.minWorkers, im.opts.maxWorkers);
  // The wait is only queued here and nothing is accepted until the threads below run, so the
  // worker pool is in place before the first request.
  im.accept();
  for (auto& c : im.ctxs) {
    asio::io_context* ctx = c.get();
    // An exception out of a completion (one connection's) unwinds that connection's
    // operation, which closes it; the loop then goes on serving the others.
    im.threads.emplace_back([ctx] {
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          platform::log::printf("http: io thread: {}", e.what());
        } catch (...) {
          platform::log::printf("http: io thread: unknown exception");
        }
      }
    });
  }
  return {};
}

Result<void> Server::serve() {
  if (auto r = start(); !r) return r;
  // Serving ends only by stop() or by an error of the accept loop.
  while (!impl_->stopped) {
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->serveErr) return std::unexpected(*impl_->serveErr);
    }
    // The flag and the error are polled, so serve() may return up to 200 ms after either is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

void Server::stop() {
  auto& im = *impl_;
  // Only the first call does the work; the destructor's call after an explicit stop() returns
  // here.
  if (im.stopped.exchange(true)) return;
  if (im.acceptor) {
    // The acceptor and the timer belong to the first context's thread, so they are closed there.
    // If start() was never called, the poll() at the end runs this instead.
    asio::post(*im.ctxs[0], [impl = &im] {
      boost::system::error_code ec;
      if (impl->acceptor) impl->acceptor->close(ec);
      if (impl->backoff) impl->backoff->cancel();
    });
  }
  {
    std::lock_guard lk(im.sessMu);
    for (auto& w : im.sessions)
      if (auto s = w.lock()) s->close();
    im.sessions.clear();
  }
  // Handlers still running finish; their answers go nowhere.
  if (im.pool) im.pool->stop();
  im.guards.clear();
  for (auto& c : im.ctxs) c->stop();
  for (auto& t : im.threads)
    if (t.joinable()) t.join();
  im.threads.clear();
  // Lets the closed connections finish their aborted operations and release their sockets.
  for (auto& c : im.ctxs) {
    // A stopped context runs nothing until restart(). No io thread is left by now, so poll() runs
    // the remaining callbacks here, including closes posted above that the threads did not get to.
    c->restart();
    c->poll();
  }
  im.acceptor.reset();
}

}  // namespace platform::http
