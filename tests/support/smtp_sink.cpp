/*
 * Plays a scripted SMTP server on a thread of its own. The constructor binds a port and starts
 * run(), which accepts one connection at a time and hands it to serve(), so a second client waits
 * in the backlog until the first is done. serve() holds the dialogue through SinkConn, which hides
 * whether bytes go through TLS. Commands and finished messages are stored under mu_, and the
 * accessors return copies. The destructor raises stop_, which the waits check about every 50 ms,
 * and joins the thread before it releases the socket and TLS context.
 */
#include "support/smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the accepted socket and, after startTLS(), the SSL object on it, so leaving serve() by any
// return closes both. stop_ refers to the sink's own flag.
class SinkConn {
 public:
  SinkConn(int fd, std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  ~SinkConn() {
    // The TLS goodbye needs the socket open, so it comes before close(). SSL_free leaves a
    // descriptor given through SSL_set_fd open.
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  // Sets ssl_ before the handshake, so from here on send() and readLine() use TLS. Waiting for the
  // first bytes keeps a silent client from blocking SSL_accept; on false the caller drops the
  // connection.
  bool startTLS(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (!waitReadable()) return false;
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }
  bool tls() const { return ssl_ != nullptr; }

  bool send(const std::string& s) {
    // A short write counts as failure. On the plain path MSG_NOSIGNAL turns a vanished client into
    // an error instead of a SIGPIPE.
    if (ssl_) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // A line without its CRLF; false on EOF, error, stop or ten idle seconds.
  bool readLine(std::string& line) {
    // One read may bring several lines: after "MAIL ...\r\nRCPT ...\r\n" the first call returns
    // MAIL and the next finds RCPT in buf_ without touching the socket.
    while (true) {
      auto nl = buf_.find("\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Bytes that OpenSSL has already decrypted are invisible to poll(). A 16384-byte record read
      // in chunks of 4096 leaves 12288 pending, and polling for them could wait in vain.
      if (!(ssl_ && SSL_pending(ssl_) > 0) && !waitReadable()) return false;
      char chunk[4096];
      int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool waitReadable() {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!stop_ && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::atomic<bool>& stop_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::string verbOf(const std::string& line) {
  std::string v = line.substr(0, line.find(' '));
  for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

}  // namespace

const SinkCert& sinkCertificate() {
  // The static is initialised once even with several threads calling; if the lambda throws, the
  // next call tries again.
  static const SinkCert cert = [] {
    char dirTemplate[] = "/tmp/tilvar-smtp-cert.XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    SinkCert c{std::string(dir) + "/cert.pem", std::string(dir) + "/key.pem"};
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2 -keyout " +
        c.keyFile + " -out " + c.certFile + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return c;
  }();
  return cert;
}

// Has to run before the client loads its default trust store, because OpenSSL looks at the
// variable at that moment.
void trustSinkCertificate() { setenv("SSL_CERT_FILE", sinkCertificate().certFile.c_str(), 1); }

SmtpSink::SmtpSink(SmtpSinkOptions opts) : opts_(std::move(opts)) {
  if (opts_.implicitTLS || opts_.offerStartTLS) {
    const auto& cert = sinkCertificate();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, cert.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("sink certificate not usable");
    }
    sslCtx_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one, which getsockname() reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, opts_.bindHost.c_str(), &a.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("sink cannot listen on " + opts_.bindHost);
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses the socket, options and TLS context set up above.
  thread_ = std::thread([this] { run(); });
}

SmtpSink::~SmtpSink() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::vector<std::string> SmtpSink::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::vector<SmtpReceived> SmtpSink::messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

void SmtpSink::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
  }
}

void SmtpSink::serve(int fd) {
  SinkConn c(fd, stop_);
  auto ctx = static_cast<SSL_CTX*>(sslCtx_);
  if (opts_.implicitTLS && !c.startTLS(ctx)) return;
  // Input is read and dropped, unrecorded, until the client leaves, stays idle too long or the
  // sink stops.
  if (opts_.silentGreeting) {
    std::string ignored;
    while (c.readLine(ignored)) {
    }
    return;
  }
  auto reply = [&](const std::string& verb, const std::string& def) {
    auto it = opts_.replies.find(verb);
    return c.send((it != opts_.replies.end() ? it->second : def) + "\r\n");
  };
  if (!c.send("220 sink.test ESMTP ready\r\n")) return;
  SmtpReceived cur;
  std::string authUser, authPass;
  std::string line;
  while (c.readLine(line)) {
    {
      // Stored before the answer goes out, so a client that has its reply can already find the
      // command in commands().
      std::lock_guard lk(mu_);
      commands_.push_back(line);
    }
    std::string verb = verbOf(line);
    if (verb == "EHLO") {
      if (opts_.rejectEhlo) {
        c.send("502 5.5.2 EHLO not supported\r\n");
        continue;
      }
      std::string r = "250-sink.test greets you\r\n";
      if (opts_.offer8BitMIME) r += "250-8BITMIME\r\n";
      if (opts_.offerSMTPUTF8) r += "250-SMTPUTF8\r\n";
      if (opts_.offerStartTLS && !c.tls()) r += "250-STARTTLS\r\n";
      if (opts_.offerAuth) r += "250-AUTH PLAIN LOGIN\r\n";
      // The space after 250, in place of a dash, marks the last line of the reply.
      r += "250 SIZE 10240000\r\n";
      c.send(r);
    } else if (verb == "HELO") {
      c.send("250 sink.test\r\n");
    } else if (verb == "STARTTLS") {
      if (!opts_.offerStartTLS || c.tls()) {
        c.send("502 5.5.1 STARTTLS not available\r\n");
        continue;
      }
      // Sent in plain text, as startTLS() switches send() over to TLS.
      reply("STARTTLS", "220 2.0.0 Ready to start TLS");
      if (!c.startTLS(ctx)) return;
    } else if (verb == "AUTH") {
      // "AUTH PLAIN " is 11 characters long. "AGEAYg==" after it decodes to NUL a NUL b, so p1 is
      // 0 and p2 is 2, giving user "a" and password "b".
      std::string arg = line.size() > 11 ? line.substr(11) : "";
      // Standard base64 with padding, read through the URL-safe decoder.
      std::string url = arg;
      for (auto& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      while (!url.empty() && url.back() == '=') url.pop_back();
      auto dec = platform::crypto::base64RawURLDecode(url);
      if (dec) {
        auto p1 = dec->find('\0');
        auto p2 = dec->find('\0', p1 + 1);
        if (p1 != std::string::npos && p2 != std::string::npos) {
          authUser = dec->substr(p1 + 1, p2 - p1 - 1);
          authPass = dec->substr(p2 + 1);
        }
      }
      reply("AUTH", "235 2.7.0 Authentication successful");
    } else if (verb == "MAIL") {
      // A new MAIL drops the previous envelope, while authUser and authPass live outside cur and
      // last for the whole connection.
      cur = SmtpReceived{};
      cur.mailFrom = line.substr(5);
      reply("MAIL", "250 2.1.0 OK");
    } else if (verb == "RCPT") {
      cur.rcpt.push_back(line.substr(5));
      reply("RCPT", "250 2.1.5 OK");
    } else if (verb == "DATA") {
      auto it = opts_.replies.find("DATA");
      // A scripted DATA reply stands in for the 354, so no message body is read after it.
      if (it != opts_.replies.end()) {
        c.send(it->second + "\r\n");
        continue;
      }
      c.send("354 End data with <CR><LF>.<CR><LF>\r\n");
      std::string data, dl;
      bool ended = false;
      while (c.readLine(dl)) {
        if (dl == ".") {
          ended = true;
          break;
        }
        // Undoes dot-stuffing: "..x" on the wire becomes ".x".
        if (!dl.empty() && dl[0] == '.') dl.erase(0, 1);
        data += dl + "\r\n";
      }
      if (!ended) return;
      if (data.size() >= 2) data.resize(data.size() - 2);  // the CRLF before the final dot
      cur.data = data;
      cur.tls = c.tls();
      cur.authUser = authUser;
      cur.authPass = authPass;
      auto end = opts_.replies.find("END");
      // With a scripted END reply the message is not added to messages_.
      if (end != opts_.replies.end()) {
        c.send(end->second + "\r\n");
        continue;
      }
      {
        std::lock_guard lk(mu_);
        messages_.push_back(cur);
      }
      c.send("250 2.0.0 queued\r\n");
    } else if (verb == "QUIT") {
      reply("QUIT", "221 2.0.0 Bye");
      return;
    } else if (verb == "RSET" || verb == "NOOP") {
      c.send("250 OK\r\n");
    } else {
      c.send("502 5.5.2 command not recognized\r\n");
    }
  }
}

}  // namespace testsupport
