/*
 * Delivers one mail over a blocking-style conversation on a non-blocking socket. Send checks the
 * addresses, then hands a Conn to conversation, which connects, negotiates TLS, logs in and
 * transfers the message in the order the protocol demands. Conn holds the socket, the TLS session
 * and the unread input, so the protocol code above it reads lines and writes bytes the same way
 * before and after encryption starts. command and readReply form the layer between, turning a line
 * sent into a checked reply. Failures travel up as Result values, and Send closes the connection
 * whatever the outcome.
 */
#include "notify/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace notify::smtp {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using platform::Result;

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kMaxReplyLines = 512;

using platform::text::TrimSpaceView;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Takes the earliest queued error of this thread and drops the rest, so a stale entry is not
// blamed for a later failure. The fallback text is used when OpenSSL queued nothing.
std::string opensslError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Tells startTLS whether the certificate has to match an IP address or a DNS name. The buffer is
// sized for IPv6, so the shorter IPv4 form fits too.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Sole owner of the socket and the OpenSSL handles, hence not copyable: two copies would free them
// twice. dial comes first, startTLS at most once after it, and reads and writes need a connected
// socket.
class Conn {
 public:
  explicit Conn(std::string addr) : addr_(std::move(addr)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  // Tries the resolved addresses in order and keeps the first that connects. The deadline is
  // shared by all attempts, not restarted per address, and the error returned is that of the last
  // address tried.
  Result<void> dial(const std::string& host, int port, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return platform::fail(fmt::format("dial tcp {}: lookup {}: {}", addr_, host, gai_strerror(rc)));
    std::string lastErr = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastErr = std::strerror(errno);
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      if (errno != EINPROGRESS) {
        lastErr = std::strerror(errno);
        ::close(fd);
        continue;
      }
      // waitFor polls fd_, so the descriptor has to be stored before the outcome is known. The
      // failure paths set it back to -1, otherwise close() would close a descriptor number that
      // may already belong to something else.
      fd_ = fd;
      auto w = waitFor(POLLOUT, deadline);
      if (!w) {
        lastErr = w.error().message;
        ::close(fd);
        fd_ = -1;
        continue;
      }
      // A socket becomes writable when the connection attempt ends, whether it worked or not.
      // SO_ERROR holds the real outcome; 0 means connected.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastErr = std::strerror(soErr);
        ::close(fd);
        fd_ = -1;
        continue;
      }
      break;
    }
    freeaddrinfo(res);
    if (fd_ < 0) return platform::fail(fmt::format("dial tcp {}: {}", addr_, lastErr));
    return {};
  }

  Result<void> startTLS(const std::string& host, Deadline deadline) {
    // Bytes that came in plain text behind the STARTTLS reply were not protected by TLS; read
    // after the handshake they would pass for the server's answers (reply injection).
    buf_.clear();
    // The handles are stored in members at once, so an early return leaks nothing: close() frees
    // whatever exists by then.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return platform::fail("tls: " + opensslError("context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // The system trust store (SSL_CERT_FILE / SSL_CERT_DIR override it, as everywhere in OpenSSL).
    SSL_CTX_set_default_verify_paths(ctx_);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return platform::fail("tls: " + opensslError("session"));
    // Partial writes let writeAll advance by whatever was accepted. The moving-buffer mode drops
    // OpenSSL's demand that a retried write pass the same pointer.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The peer check proves only that the chain is trusted; this ties the certificate to the host.
    // SNI carries DNS names only, so an IP literal gets the address match and no server name.
    if (isIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    // SSL_set_fd does not take ownership of the descriptor, which is why close() still closes fd_
    // itself.
    SSL_set_fd(ssl_, fd_);
    while (true) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      // A handshake step can need either direction, so the wait follows what OpenSSL asks for. The
      // same holds for later reads and writes, as a TLS read may have to send first.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!w) return platform::fail("tls handshake: " + w.error().message);
        continue;
      }
      // Looked at before the general error, so that a rejected certificate is reported with its
      // reason, such as an expired date, and not as a plain handshake failure.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        return platform::fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
      }
      return platform::fail("tls handshake: " + opensslError("connection closed"));
    }
    // Set only after a completed handshake. Until then readSome and writeAll would use the bare
    // socket, and close() sends no close_notify.
    tls_ = true;
    return {};
  }

  bool tls() const { return tls_; }

  // Returns one line without its LF and without one CR before it. Bytes after the newline stay in
  // buf_ for the next call, so several lines arriving in one read are handed out one at a time.
  Result<std::string> readLine(Deadline deadline) {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Reached only when the buffer holds no newline, so many short lines waiting together do not
      // trip the limit.
      if (buf_.size() > kMaxLine) return platform::fail("smtp: reply line too long");
      char chunk[4096];
      auto n = readSome(chunk, sizeof chunk, deadline);
      if (!n) return std::unexpected(n.error());
      buf_.append(chunk, *n);
    }
  }

  // Returns success only when every byte was accepted, cutting the sent part off the front of the
  // view after each write. The deadline covers the whole transfer, not each piece.
  Result<void> writeAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      if (ssl_ && tls_) {
        ERR_clear_error();
        std::size_t n = 0;
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
        if (r == 1) {
          data.remove_prefix(n);
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          auto w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
          if (!w) return platform::fail(fmt::format("write tcp {}: {}", addr_, w.error().message));
          continue;
        }
        return platform::fail(fmt::format("write tcp {}: {}", addr_, opensslError("broken pipe")));
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        auto w = waitFor(POLLOUT, deadline);
        if (!w) return platform::fail(fmt::format("write tcp {}: {}", addr_, w.error().message));
        continue;
      }
      return platform::fail(fmt::format("write tcp {}: {}", addr_, std::strerror(errno)));
    }
    return {};
  }

  // The order matters: SSL_shutdown still writes to the socket, so the descriptor goes last. Each
  // handle is reset after release, which makes the second call, from the destructor after Send, do
  // nothing.
  void close() {
    if (ssl_) {
      if (tls_) SSL_shutdown(ssl_);  // best effort close_notify; the socket is non-blocking
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    tls_ = false;
  }

 private:
  // Waits until the socket is ready or the deadline passes. An error or hang-up also counts as
  // ready; the I/O call that follows then reports the actual cause.
  Result<void> waitFor(short events, Deadline deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return platform::fail("i/o timeout");
      pollfd p{fd_, events, 0};
      // The cap keeps the value within int. With 90000 ms left, poll waits up to 60000, then the
      // loop measures again and waits for the remainder; an interrupted poll is resumed the same
      // way.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return platform::fail(std::strerror(errno));
    }
  }

  // Success means at least one byte, since an orderly end of the stream comes back as the error
  // "EOF". readLine relies on this to make progress.
  Result<std::size_t> readSome(char* p, std::size_t n, Deadline deadline) {
    while (true) {
      if (ssl_ && tls_) {
        ERR_clear_error();
        std::size_t got = 0;
        int r = SSL_read_ex(ssl_, p, n, &got);
        if (r == 1) return got;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          auto w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
          if (!w) return platform::fail(fmt::format("read tcp {}: {}", addr_, w.error().message));
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return platform::fail("EOF");
        return platform::fail(fmt::format("read tcp {}: {}", addr_, opensslError("tls error")));
      }
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) return platform::fail("EOF");
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        auto w = waitFor(POLLIN, deadline);
        if (!w) return platform::fail(fmt::format("read tcp {}: {}", addr_, w.error().message));
        continue;
      }
      return platform::fail(fmt::format("read tcp {}: {}", addr_, std::strerror(errno)));
    }
  }

  std::string addr_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  // Received bytes not yet returned as lines.
  std::string buf_;
};

// One server answer; the texts of a multi-line reply are joined with LF, without their codes.
struct Reply {
  int code = 0;
  std::string message;
};

// Reads one (possibly multi-line) reply. expect works like Go's textproto: 0 accepts any code,
// one digit checks the class, two digits the first two digits, three the exact code.
Result<Reply> readReply(Conn& c, int expect, Deadline deadline) {
  Reply rep;
  for (int lines = 0;; ++lines) {
    if (lines >= kMaxReplyLines) return platform::fail("smtp: reply too long");
    auto line = c.readLine(deadline);
    if (!line) return std::unexpected(line.error());
    const std::string& l = *line;
    // The separator shows whether more lines follow. A bare "250" is accepted as a complete reply,
    // but only as the first line. Past this check the line has at least the three characters read
    // below.
    if (l.size() < 4 || (l[3] != ' ' && l[3] != '-')) {
      if (!(l.size() == 3 && lines == 0)) return platform::fail("short response: " + l);
    }
    int code = 0;
    for (int i = 0; i < 3; ++i) {
      if (l[i] < '0' || l[i] > '9') return platform::fail("invalid response code: " + l);
      code = code * 10 + (l[i] - '0');
    }
    if (code < 100) return platform::fail("invalid response code: " + l);
    if (lines > 0 && code != rep.code) return platform::fail("unexpected multi-line response: " + l);
    rep.code = code;
    std::string text = l.size() > 4 ? l.substr(4) : std::string();
    if (lines > 0) rep.message += '\n';
    rep.message += text;
    // "250-SIZE" announces another line, "250 SIZE" is the last one.
    if (l.size() == 3 || l[3] == ' ') break;
  }
  // For example, 251 passes with expect 2 (251 / 100), 25 (251 / 10) or 251, and fails with 250.
  // An expect of 0 matches none of the three ranges, so no code is refused.
  bool bad = (expect >= 1 && expect < 10 && rep.code / 100 != expect) ||
             (expect >= 10 && expect < 100 && rep.code / 10 != expect) ||
             (expect >= 100 && rep.code != expect);
  if (bad) return platform::fail(fmt::format("{:03d} {}", rep.code, rep.message));
  return rep;
}

Result<Reply> command(Conn& c, std::string_view line, int expect, std::chrono::milliseconds timeout) {
  // One deadline for both halves: time spent on writing is taken from the time left for the reply.
  Deadline d = Clock::now() + timeout;
  std::string out(line);
  out += "\r\n";
  if (auto w = c.writeAll(out, d); !w) return std::unexpected(w.error());
  return readReply(c, expect, d);
}

// Returns the announced extensions keyed by upper-case name, so lookups do not depend on the
// server's spelling. "size 1000" becomes SIZE with the value "1000"; a name alone gets an empty
// value.
Result<std::map<std::string, std::string>> ehlo(Conn& c, const Request& req) {
  auto r = command(c, "EHLO " + req.heloName, 250, req.timeouts.command);
  if (!r) return std::unexpected(r.error());
  std::map<std::string, std::string> ext;
  std::string_view msg = r->message;
  bool first = true;
  while (!msg.empty() || first) {
    auto nl = msg.find('\n');
    std::string_view line = msg.substr(0, nl);
    msg = nl == std::string_view::npos ? std::string_view() : msg.substr(nl + 1);
    // The first line is the server's greeting text, not an extension.
    if (!first) {
      auto sp = line.find(' ');
      ext[upper(line.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
    first = false;
    if (nl == std::string_view::npos) break;
  }
  return ext;
}

// The message on the wire: bare LF becomes CRLF, a leading "." is doubled, then "." alone.
std::string dotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 64 + 8);
  // Starts true so that a dot in the very first byte is doubled as well. Undoubled, a line holding
  // just "." would end the message early.
  bool lineStart = true;
  char prev = 0;
  for (char ch : msg) {
    if (lineStart && ch == '.') out += '.';
    // prev keeps an existing CRLF from gaining a second CR. As a whole, ".a\nb" turns into
    // "..a\r\nb\r\n.\r\n".
    if (ch == '\n' && prev != '\r') out += '\r';
    out += ch;
    lineStart = ch == '\n';
    prev = ch;
  }
  // The closing dot must stand on its own line; a message already ending in LF gets no extra blank
  // line, and an empty one becomes just the dot line.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

void ignoreSigpipeOnce() {
  // TLS writes go through write(2); a peer that vanishes must not kill the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<void> conversation(Conn& c, const Request& req) {
  if (auto d = c.dial(req.host, req.port, Clock::now() + req.timeouts.connect); !d) return d;
  // With implicit TLS even the server's greeting is encrypted, so the handshake has to come before
  // the first read.
  if (req.security == Security::ImplicitTLS) {
    if (auto t = c.startTLS(req.host, Clock::now() + req.timeouts.command); !t) return t;
  }
  if (auto g = readReply(c, 220, Clock::now() + req.timeouts.greeting); !g) return std::unexpected(g.error());

  auto ext = ehlo(c, req);
  if (!ext) {
    // A server that refuses EHLO gets the older HELO. The extension map is then empty, so MAIL
    // FROM carries no optional parameters.
    auto h = command(c, "HELO " + req.heloName, 250, req.timeouts.command);
    if (!h) return std::unexpected(h.error());
    ext = std::map<std::string, std::string>{};
  }
  if (req.security == Security::StartTLS) {
    if (auto s = command(c, "STARTTLS", 220, req.timeouts.command); !s) return std::unexpected(s.error());
    if (auto t = c.startTLS(req.host, Clock::now() + req.timeouts.command); !t) return t;
    // What was announced before encryption is discarded and asked again, since a server may offer
    // other extensions under TLS. There is no HELO attempt here.
    ext = ehlo(c, req);
    if (!ext) return std::unexpected(ext.error());
  }

  if (!TrimSpaceView(req.user).empty()) {
    // Checked before the credentials are built, so nothing secret is sent on a refused link. The
    // test uses the actual TLS state, not the requested mode.
    if (!c.tls() && !isLocalRelayName(req.host)) {
      (void)command(c, "QUIT", 221, req.timeouts.command);
      return platform::fail("unencrypted connection");
    }
    // Layout is NUL, user, NUL, password, with the empty identity before the first NUL. User "bob"
    // and password "pw" give 7 bytes. The NULs are appended as single characters because a string
    // literal would end at them.
    std::string creds;
    creds += '\0';
    creds += req.user;
    creds += '\0';
    creds += req.pass;
    // Expect 0 lets any code through, so that a 334 challenge can be told apart from a refusal
    // below; only 235 counts as logged in.
    auto a = command(c, "AUTH PLAIN " + platform::crypto::base64StdEncode(creds), 0, req.timeouts.command);
    if (!a) return std::unexpected(a.error());
    if (a->code != 235) {
      std::string err = a->code == 334 ? "unexpected server challenge" : fmt::format("{:03d} {}", a->code, a->message);
      (void)command(c, "*", 0, req.timeouts.command);
      (void)command(c, "QUIT", 221, req.timeouts.command);
      return platform::fail(err);
    }
  }

  std::string mail = "MAIL FROM:<" + req.from + ">";
  if (ext->contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext->contains("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto m = command(c, mail, 250, req.timeouts.command); !m) return std::unexpected(m.error());
  // The first refused recipient ends the conversation before DATA, so no recipient gets the
  // message. The two-digit 25 also accepts 251, a reply for a user who is forwarded.
  for (const auto& rcpt : req.to) {
    if (auto r = command(c, "RCPT TO:<" + rcpt + ">", 25, req.timeouts.command); !r) return std::unexpected(r.error());
  }
  if (auto d = command(c, "DATA", 354, req.timeouts.command); !d) return std::unexpected(d.error());
  // Covers the transfer and the server's verdict together. The 250 read after the final dot is
  // what confirms acceptance; the earlier 354 only invites the data.
  Deadline dataDeadline = Clock::now() + req.timeouts.data;
  if (auto w = c.writeAll(dotStuff(req.message), dataDeadline); !w) return w;
  if (auto r = readReply(c, 250, dataDeadline); !r) return std::unexpected(r.error());
  auto q = command(c, "QUIT", 221, req.timeouts.command);
  if (!q) return std::unexpected(q.error());
  return {};
}

}  // namespace

bool isLocalRelayName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Result<void> validateAddress(std::string_view addr) {
  // A line break inside an address would let its remainder run as a separate SMTP command.
  if (addr.find_first_of("\r\n") != std::string_view::npos) return platform::fail("smtp: A line must not contain CR or LF");
  if (addr.find_first_of("<>") != std::string_view::npos) {
    return platform::fail("smtp: address must not contain angle brackets");
  }
  return {};
}

Result<void> Send(const Request& req) {
  // The addresses are checked before a connection is opened, so a bad one costs no network traffic
  // and leaves no half-finished session.
  if (auto v = validateAddress(req.from); !v) return v;
  for (const auto& r : req.to) {
    if (auto v = validateAddress(r); !v) return v;
  }
  ignoreSigpipeOnce();
  Conn c(fmt::format("{}:{}", req.host, req.port));
  auto r = conversation(c, req);
  c.close();
  return r;
}

}  // namespace notify::smtp
