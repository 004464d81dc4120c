#include "support/dingtalk_standin.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string expectedSign(const std::string& ts, const std::string& secret) {
  std::string msg = ts + "\n" + secret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, sizeof mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(n);
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); }
  bool writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                  : static_cast<int>(::write(fd, s.data() + off, s.size() - off));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

std::string DingTalkRequest::param(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

DingTalkStandIn::DingTalkStandIn() : DingTalkStandIn(Options{}) {}

DingTalkStandIn::DingTalkStandIn(Options opts) : opts_(std::move(opts)) {
  // A client that gave up on a delayed answer has closed its end; writing to it must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/dingtalk-standin.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  if (opts_.tls) makeCertificate();

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("stand-in listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DingTalkStandIn::~DingTalkStandIn() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DingTalkStandIn::makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(opts_.hostName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san = "DNS:" + opts_.hostName;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  caFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";
  FILE* f = std::fopen(caFile_.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyFile_.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);

  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, x);
  SSL_CTX_use_PrivateKey(sctx, key);
  sslCtx_ = sctx;
  X509_free(x);
  EVP_PKEY_free(key);
}

std::string DingTalkStandIn::webhook(const std::string& token) const {
  return (opts_.tls ? "https://" : "http://") + opts_.hostName + ":" + std::to_string(port_) +
         "/robot/send?access_token=" + token;
}

std::string DingTalkStandIn::resolveEntry() const {
  return opts_.hostName + ":" + std::to_string(port_) + ":127.0.0.1";
}

void DingTalkStandIn::script(std::vector<DingTalkReply> replies) {
  std::lock_guard lk(mu_);
  script_.assign(replies.begin(), replies.end());
}

std::vector<DingTalkRequest> DingTalkStandIn::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool DingTalkStandIn::waitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void DingTalkStandIn::serve() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void DingTalkStandIn::handle(int fd) {
  Conn c{fd};
  if (sslCtx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      SSL_free(c.ssl);
      return;
    }
  }
  std::string data;
  char buf[4096];
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    int n = c.read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (headerEnd != std::string::npos) {
    DingTalkRequest req;
    req.at = std::chrono::steady_clock::now();
    std::string head = data.substr(0, headerEnd);
    std::string body = data.substr(headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      pos = next;
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (body.size() < want) {
      int n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    req.body = body;
    std::string_view rq = req.rawQuery;
    while (!rq.empty()) {
      size_t amp = rq.find('&');
      std::string_view pair = rq.substr(0, amp);
      rq = amp == std::string_view::npos ? std::string_view() : rq.substr(amp + 1);
      size_t eq = pair.find('=');
      req.query.emplace_back(unescape(pair.substr(0, eq)),
                             eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
    }
    std::string ts = req.param("timestamp"), sign = req.param("sign");
    req.signed_ = !ts.empty() && !sign.empty();
    if (req.signed_ && !opts_.secret.empty()) req.signatureOK = sign == expectedSign(ts, opts_.secret);

    DingTalkReply reply;
    {
      std::lock_guard lk(mu_);
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
    }
    if (!opts_.secret.empty() && !req.signatureOK) {
      reply = DingTalkReply{};
      reply.body = R"({"errcode":310000,"errmsg":"sign not match"})";
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    {
      std::unique_lock lk(mu_);
      requests_.push_back(std::move(req));
      cv_.notify_all();
      if (reply.delay.count() > 0) cv_.wait_for(lk, reply.delay, [&] { return stop_; });
    }
    c.writeAll(out);
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ERR_clear_error();
}

}  // namespace testsupport
