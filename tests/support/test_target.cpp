/*
 * Answers HTTP requests from a fixed set of routes, over plain TCP or TLS, and records what
 * clients asked for. acceptLoop() gives an accepted socket its own thread, where serveConnection()
 * picks HTTP/1 or HTTP/2. Both protocols then follow the same path: parse the request, count it in
 * begin(), get an answer from route(), write it out and call finish(). Impl::mu guards the
 * counters, scripts and connection list, and Impl::cv wakes held answers and waitForHits(). stop()
 * ends the acceptor first, then the connection threads, and frees the TLS objects last.
 */
#include "support/test_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>

#include "platform/http/response.h"

namespace testsupport {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two hex digits must follow the percent sign, otherwise it is copied as it stands: "%41"
    // gives "A", while "%4" stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first match wins, and names are compared without decoding. For "status=503&url=%2Fok",
// asking for url gives "/ok"; a missing name and a name without a value both give an empty string.
std::string queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? "" : percentDecode(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// "/status/404" with prefix "/status/" gives 404, while "/status/", "/status/-1" and "/status/4x"
// give nothing and so fall through to the next route. Twelve digits at most keep stol within a
// 64-bit long.
std::optional<long> numberAfter(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest(path.substr(prefix.size()));
  if (rest.empty() || rest.size() > 12 || !std::all_of(rest.begin(), rest.end(), ::isdigit)) return std::nullopt;
  return std::stol(rest);
}

std::string reason(int status) {
  std::string_view text = platform::http::statusText(status);
  return text.empty() ? "Status" : std::string(text);
}

// Informational answers, 204 and 304 have no body in HTTP, so the callers leave out both body and
// length for them.
bool bodyAllowed(int status) { return status != 204 && status != 304 && status >= 200; }

std::string gzipText(const std::string& in) {
  z_stream zs{};
  // Window bits of 31 mean the largest window, 15, plus 16 to ask zlib for a gzip wrapper.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single Z_FINISH call below complete the stream; the string is
  // then cut to the bytes written.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A self-signed certificate for localhost and the loopback addresses; each
// target makes its own, so trusting one target's certificate trusts no other.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

// The caller owns key and cert, which stop() frees. The certificate is its own issuer, so a client
// can trust the PEM text directly.
Identity makeIdentity() {
  Identity id;
  id.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!id.key) throw std::runtime_error("test target: key generation failed");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit, leaving a random serial of up to 63 bits.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  // Valid from an hour ago, so a clock that runs slightly behind still accepts it, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_set_pubkey(x, id.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:::1"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the extensions because the signature covers them.
  if (X509_sign(x, id.key, EVP_sha256()) <= 0) throw std::runtime_error("test target: signing failed");
  id.cert = x;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's memory, so the text is copied before BIO_free.
  id.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return id;
}

// Picks by the server's order, so h2 wins when both sides offer it. A non-null arg switches h2 on
// and is not dereferenced. The lists are static because the chosen name may point into them after
// this returns.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  bool h2 = arg != nullptr;
  static const unsigned char both[] = "\x02h2\x08http/1.1";
  static const unsigned char h1[] = "\x08http/1.1";
  const unsigned char* server = h2 ? both : h1;
  // Drops the NUL that ends the string literal, which is not part of the protocol list.
  unsigned int serverLen = h2 ? sizeof both - 1 : sizeof h1 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, server, serverLen, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // Without a common protocol the handshake goes on with none selected, and serveConnection()
    // then speaks HTTP/1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct Response {
  // Kinds other than Normal replace the usual answer: Reset breaks the TCP connection, Endless
  // sends a body without end, and H2Reset cancels just the one HTTP/2 stream.
  enum Kind { Normal, Reset, Endless, H2Reset };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Kind kind = Normal;
};

}  // namespace

// One client connection and its thread. The thread reads and writes without taking mu; mu guards
// the closing of fd, so that interrupt() from the stopping thread cannot hit a descriptor number
// that was closed and given to something else.
struct Conn {
  std::mutex mu;
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::atomic<bool> done{false};

  long read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      // End of stream and errors both become -1, so callers treat them alike.
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? static_cast<long>(r) : -1;
  }
  bool write(const char* p, size_t n) {
    // A write may take part of the data, so the loop goes on until everything is sent. The plain
    // path uses MSG_NOSIGNAL; for SSL_write the constructor ignores SIGPIPE.
    while (n > 0) {
      long w;
      if (ssl) {
        int r = SSL_write(ssl, p, static_cast<int>(n));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, p, n, MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Close with RST: the peer sees "connection reset by peer".
  void reset() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    // Lingering switched on with a time of zero makes close() drop unsent data and send RST
    // instead of the normal FIN.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    // Marks the socket as closed, so the closeFd() that follows when the thread ends does nothing.
    fd = -1;
  }
  void closeFd() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Shuts the socket down without closing it: a blocked read or write returns, and the descriptor
  // stays reserved until its own thread closes it.
  void interrupt() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

struct TestTarget::Impl {
  TestTarget::Options opts;
  SSL_CTX* ctx = nullptr;
  Identity identity;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delayed and held answers, and waiters for hits
  bool stopping = false;
  std::int64_t totalHits = 0;
  std::map<std::string, std::int64_t, std::less<>> pathHits;  // path
  std::map<std::string, std::int64_t, std::less<>> protoHits;  // protocol + " " + path
  std::map<std::string, TargetRequest, std::less<>> last;
  std::deque<TargetRequest> log;
  std::map<std::string, int> overrides;
  std::map<std::string, std::deque<int>, std::less<>> scripts;
  // State of holdInGroups() by path: the group size, how many requests wait in the current group,
  // and a release counter that tells one group from the next.
  std::map<std::string, int, std::less<>> groupSize;
  std::map<std::string, int, std::less<>> groupWaiting;
  std::map<std::string, std::int64_t, std::less<>> groupReleased;  // groups let through so far
  int inflight = 0;
  int peak = 0;
  std::int64_t conns = 0;
  std::list<std::unique_ptr<Conn>> live;

  // Counts and records a request before its answer is chosen, so waitForHits() can see requests
  // that are still delayed or held. Each call needs one finish(), or inflight stays too high.
  void begin(TargetRequest& req) {
    req.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mu);
    ++totalHits;
    ++pathHits[req.path];
    ++protoHits[req.protocol + " " + req.path];
    last[req.path] = req;
    log.push_back(req);
    // The log keeps the newest 1000 requests; the counters go on beyond that.
    if (log.size() > 1000) log.pop_front();
    peak = std::max(peak, ++inflight);
    cv.notify_all();
  }
  void finish() {
    std::lock_guard lock(mu);
    --inflight;
  }

  // Turns an exception from a route into a 400 answer, so the connection loop goes on to its
  // finish() call.
  Response route(const TargetRequest& req, bool h2) {
    try {
      return routeUnchecked(req, h2);
    } catch (const std::exception&) {  // e.g. a status parameter that is not a number
      Response r;
      r.status = 400;
      r.body = "bad request\n";
      return r;
    }
  }

  Response routeUnchecked(const TargetRequest& req, bool h2) {
    Response r;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    {
      std::unique_lock lock(mu);
      // Holds requests until a full group has arrived. With a size of 3, the first two wait and
      // the third resets the count, raises the release counter and wakes them. This comes before
      // the scripts, so held requests take their scripted status after release.
      if (auto g = groupSize.find(req.path); g != groupSize.end() && g->second > 0) {
        int& waiting = groupWaiting[req.path];
        // Remembered before waiting. A waiter leaves when the counter differs from this value, so
        // it stays correct even if the next group starts to fill before the waiter runs.
        std::int64_t group = groupReleased[req.path];
        if (++waiting >= g->second) {
          waiting = 0;
          ++groupReleased[req.path];
          cv.notify_all();
        } else {
          // The group is looked up again on each wake, since holdInGroups() may have changed its
          // size; a size of zero lets the waiters go. Stopping releases them too.
          cv.wait(lock, [&] {
            auto s = groupSize.find(req.path);
            return stopping || s == groupSize.end() || s->second <= 0 || groupReleased[req.path] != group;
          });
        }
      }
      if (auto it = scripts.find(req.path); it != scripts.end() && !it->second.empty()) {
        int status = it->second.front();
        it->second.pop_front();
        // A scripted 0 uses up its place and lets the normal route answer, passing over an
        // override from setStatus(). Overrides apply once the script is used up.
        if (status != 0) {
          r.status = status;
          r.body = "scripted\n";
          return r;
        }
      } else if (auto it = overrides.find(req.path); it != overrides.end()) {
        r.status = it->second;
        r.body = "overridden\n";
        return r;
      }
    }
    // The lock is released by now, so building large or compressed bodies does not hold up other
    // connections.
    const std::string& p = req.path;
    if (p == "/" || p == "/ok") {
      r.body = "ok\n";
    } else if (auto code = numberAfter(p, "/status/")) {
      r.status = static_cast<int>(*code);
      r.body = std::to_string(*code) + "\n";
    } else if (auto ms = numberAfter(p, "/delay/")) {
      std::unique_lock lock(mu);
      // begin() wakes this cv for every request, so the predicate keeps the delay running;
      // stopping ends it early.
      cv.wait_for(lock, std::chrono::milliseconds(*ms), [&] { return stopping; });
      lock.unlock();
      std::string s = queryParam(req.query, "status");
      r.status = s.empty() ? 200 : std::stoi(s);
      r.body = "delayed\n";
    } else if (auto n = numberAfter(p, "/redirect/")) {
      // Counts down: "/redirect/2" leads to "/redirect/1", then to "/redirect/0", which answers
      // 200.
      if (*n > 0) {
        r.status = 302;
        r.headers.emplace_back("Location", "/redirect/" + std::to_string(*n - 1));
      }
      r.body = "redirect\n";
    } else if (p == "/redirect-to") {
      // Without a status parameter the redirect is a 302. The url parameter is percent-decoded
      // before it becomes the Location.
      std::string s = queryParam(req.query, "status");
      r.status = s.empty() ? 302 : std::stoi(s);
      r.headers.emplace_back("Location", queryParam(req.query, "url"));
    } else if (p == "/head-refused") {
      if (req.method == "HEAD") r.status = 405;
      r.body = "get only\n";
    } else if (p == "/gzip") {
      // The same 4096 bytes are served either way, so a client that decodes gzip sees equal
      // content.
      std::string text(4096, 'z');
      if (lower(req.header("accept-encoding")).find("gzip") != std::string::npos) {
        r.body = gzipText(text);
        r.headers.emplace_back("Content-Encoding", "gzip");
      } else {
        r.body = text;
      }
    } else if (auto bytes = numberAfter(p, "/big/")) {
      r.body.assign(static_cast<size_t>(*bytes), 'b');
    } else if (p == "/endless") {
      r.kind = Response::Endless;
    } else if (p == "/reset") {
      r.kind = Response::Reset;
    } else if (p == "/h2-reset") {
      // A single stream can be cancelled in HTTP/2 alone, so HTTP/1 clients get a normal answer
      // here.
      if (h2) r.kind = Response::H2Reset;
      r.body = "http/1.1 fine\n";
    } else {
      r.status = 404;
      r.body = "not found\n";
    }
    return r;
  }

  void serveConnection(Conn& c);
  void serveHTTP1(Conn& c);
  void serveHTTP2(Conn& c);
};

namespace {

// Fills req from a request head without its final blank line. Returns false when the first line
// has fewer than two spaces. For "GET /a?b=1 HTTP/1.1" the path is "/a" and the query "b=1".
bool parseHead(std::string_view head, TargetRequest& req) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.protocol = std::string(line.substr(sp2 + 1));
  // absolute form, as a proxy would receive it
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, as HTTP/2 sends them, so lookups work for both protocols. A
    // repeated header keeps its last value, and lines without a colon are skipped.
    req.headers[lower(trim(h.substr(0, colon)))] = std::string(trim(h.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// Serves requests on one connection until it closes, a request is malformed or keep-alive ends.
// buf carries bytes over from one round to the next, so a pipelined second request is answered
// after the first.
void TestTarget::Impl::serveHTTP1(Conn& c) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each further read, so a head that never ends cannot grow the buffer without
      // bound.
      if (buf.size() > 65536) return;
      long n = c.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    TargetRequest req;
    if (!parseHead(std::string_view(buf).substr(0, headEnd), req)) return;
    buf.erase(0, headEnd + 4);
    size_t bodyLen = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) {
      char* endp = nullptr;
      bodyLen = std::strtoul(cl.c_str(), &endp, 10);
      // A length with trailing text or above 1 MiB ends the connection without an answer.
      if (*endp != '\0' || bodyLen > (1u << 20)) return;
    }
    while (buf.size() < bodyLen) {
      long n = c.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // The body is read and dropped, so that buf starts at the next request line.
    buf.erase(0, bodyLen);
    // HTTP/1.1 stays open unless told to close; older versions close unless the client asks for
    // keep-alive.
    bool keepAlive = req.protocol == "HTTP/1.1" ? lower(req.header("connection")) != "close"
                                                : lower(req.header("connection")) == "keep-alive";
    // Such a body is not parsed here, so its bytes would be taken for the next request if the
    // connection stayed open.
    if (!req.header("transfer-encoding").empty()) keepAlive = false;  // request bodies are not expected

    begin(req);
    Response r = route(req, false);
    bool ok = true;
    if (r.kind == Response::Reset) {
      finish();
      c.reset();
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (r.kind == Response::Endless) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      ok = c.write(head.data(), head.size());
      if (ok && req.method != "HEAD") {
        // Chunk sizes are written in hex: 4000 announces the 16384 bytes that follow.
        std::string piece = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
        while (ok) {
          {
            // Checked between chunks so a client that keeps reading cannot hold up stop(). No
            // closing chunk is sent; the end of the connection ends the body.
            std::lock_guard lock(mu);
            if (stopping) break;
          }
          ok = c.write(piece.data(), piece.size());
        }
      }
      finish();
      return;
    }
    // A HEAD answer also states the length that a GET would have had, though no body follows it.
    if (bodyAllowed(r.status)) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    if (req.method != "HEAD" && bodyAllowed(r.status)) head += r.body;
    ok = c.write(head.data(), head.size());
    // Called after the write, so a request counts as in flight until its answer has been handed to
    // the socket.
    finish();
    if (!ok || !keepAlive) return;
  }
}

namespace {

// Passed to the nghttp2 callbacks as their user data. streams holds the request and the answer
// body of the open streams, and ready lists those whose request is complete.
struct H2Conn {
  TestTarget::Impl* impl = nullptr;
  Conn* conn = nullptr;
  nghttp2_session* session = nullptr;
  struct StreamData {
    TargetRequest req;
    std::string body;
    size_t off = 0;
    bool endless = false;
  };
  std::map<int32_t, StreamData> streams;
  std::vector<int32_t> ready;
};

ssize_t h2Send(nghttp2_session*, const uint8_t* data, size_t len, int, void* ud) {
  auto* h = static_cast<H2Conn*>(ud);
  // Conn::write() sends everything or fails, so a partial count is never reported to nghttp2.
  if (!h->conn->write(reinterpret_cast<const char*>(data), len)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(len);
}

int h2BeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* h = static_cast<H2Conn*>(ud);
  // The category check admits headers that open a request, so trailers do not set up a stream
  // entry.
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    h->streams[f->hd.stream_id].req.protocol = "HTTP/2";
  }
  return 0;
}

int h2Header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* ud) {
  auto* h = static_cast<H2Conn*>(ud);
  auto it = h->streams.find(f->hd.stream_id);
  if (it == h->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  TargetRequest& req = it->second.req;
  if (n == ":method") {
    req.method = v;
  } else if (n == ":path") {
    auto q = v.find('?');
    req.path = v.substr(0, q);
    if (q != std::string::npos) req.query = v.substr(q + 1);
  } else if (n == ":authority") {
    // HTTP/2 carries the host in a pseudo-header; storing it as "host" makes it look like an
    // HTTP/1 request.
    req.headers["host"] = v;
  } else if (!n.empty() && n[0] != ':') {
    req.headers[n] = v;
  }
  return 0;
}

int h2FrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* h = static_cast<H2Conn*>(ud);
  // END_STREAM arrives on the headers when a request has no body and on the last DATA frame
  // otherwise. The stream is only noted here, and serveHTTP2() answers it after
  // nghttp2_session_mem_recv has returned.
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      h->streams.count(f->hd.stream_id)) {
    h->ready.push_back(f->hd.stream_id);
  }
  return 0;
}

int h2StreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  static_cast<H2Conn*>(ud)->streams.erase(id);
  return 0;
}

// Called by nghttp2 while sending, possibly many times for one stream, with off marking how far
// the body has got. For "ok\n" one call copies 3 bytes and sets EOF; an empty body sets EOF at
// once.
ssize_t h2Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
               void* ud) {
  auto* h = static_cast<H2Conn*>(ud);
  auto it = h->streams.find(id);
  if (it == h->streams.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  auto& s = it->second;
  if (s.endless) {
    // EOF is not set, so nghttp2 keeps asking for more as the client's flow-control window allows.
    std::memset(buf, 'e', len);
    return static_cast<ssize_t>(len);
  }
  size_t n = std::min(len, s.body.size() - s.off);
  std::memcpy(buf, s.body.data() + s.off, n);
  s.off += n;
  if (s.off == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

// Runs one HTTP/2 session on the connection's thread. Each round sends what is queued, reads once
// and then answers the completed requests in turn, so a delayed or held request also keeps later
// streams of the same connection waiting.
void TestTarget::Impl::serveHTTP2(Conn& c) {
  H2Conn h;
  h.impl = this;
  h.conn = &c;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, h2Send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, h2BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, h2Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, h2FrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2StreamClose);
  nghttp2_session_server_new(&h.session, cbs, &h);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(h.session, NGHTTP2_FLAG_NONE, settings, 1);

  char chunk[16384];
  bool resetConn = false;
  while (!resetConn && (nghttp2_session_want_read(h.session) || nghttp2_session_want_write(h.session))) {
    // Comes before the read, so the first round delivers the settings and later rounds the answers
    // queued below. With an endless body it returns when the flow-control window is full, and the
    // read then picks up the client's window update.
    if (nghttp2_session_send(h.session) != 0) break;
    long n = c.read(chunk, sizeof chunk);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(h.session, reinterpret_cast<const uint8_t*>(chunk), static_cast<size_t>(n)) < 0) break;
    std::vector<int32_t> ready;
    ready.swap(h.ready);
    for (int32_t id : ready) {
      auto it = h.streams.find(id);
      if (it == h.streams.end()) continue;
      TargetRequest req = it->second.req;
      begin(req);
      Response r = route(req, true);
      // Called before the answer is sent, so in HTTP/2 a request is in flight only while route()
      // works on it.
      finish();
      if (r.kind == Response::Reset) {
        resetConn = true;
        break;
      }
      if (r.kind == Response::H2Reset) {
        nghttp2_submit_rst_stream(h.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
        continue;
      }
      it = h.streams.find(id);
      if (it == h.streams.end()) continue;
      // The body moves into the stream entry because h2Read() fetches it later, when r is gone.
      it->second.body = r.body;
      it->second.endless = r.kind == Response::Endless;
      std::vector<std::pair<std::string, std::string>> hs;
      hs.emplace_back(":status", std::to_string(r.status));
      // HTTP/2 requires header names in lower case.
      for (const auto& [k, v] : r.headers) hs.emplace_back(lower(k), v);
      bool withBody = req.method != "HEAD" && bodyAllowed(r.status);
      if (withBody && !it->second.endless) hs.emplace_back("content-length", std::to_string(r.body.size()));
      // Built after hs is complete: the entries point into its strings, which could move if the
      // vector grew.
      std::vector<nghttp2_nv> nva;
      for (auto& [k, v] : hs) {
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider prd{};
      prd.read_callback = h2Read;
      // This queues the answer. Without a data provider the headers themselves end the stream, as
      // HEAD and bodiless statuses need.
      nghttp2_submit_response(h.session, id, nva.data(), nva.size(), withBody ? &prd : nullptr);
    }
  }
  nghttp2_session_del(h.session);
  // The RST comes after the session is deleted, as nghttp2 may no longer use the connection.
  if (resetConn) c.reset();
}

void TestTarget::Impl::serveConnection(Conn& c) {
  if (ctx) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_accept(c.ssl) != 1) {
      // Clears this thread's OpenSSL error queue after a failed handshake; the thread's lambda
      // still frees the SSL object and closes the socket.
      ERR_clear_error();
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(c.ssl, &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      serveHTTP2(c);
      return;
    }
  }
  serveHTTP1(c);
}

TestTarget::TestTarget() : TestTarget(Options{}) {}

TestTarget::TestTarget(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  // Applies to the whole process. OpenSSL writes to the socket without MSG_NOSIGNAL, so a client
  // that has gone away would otherwise kill the test.
  signal(SIGPIPE, SIG_IGN);
  impl_->opts = opts_;
  if (opts_.tls) {
    impl_->identity = makeIdentity();
    certPEM_ = impl_->identity.pem;
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(impl_->ctx, impl_->identity.cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, impl_->identity.key);
    // The pointer serves merely as an on/off flag for h2 in selectALPN().
    SSL_CTX_set_alpn_select_cb(impl_->ctx, selectALPN, opts_.http2 ? impl_.get() : nullptr);
  }
  bool v6 = opts_.host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t sslen;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(opts_.port);
    if (inet_pton(AF_INET6, opts_.host.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad host " + opts_.host);
    sslen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(opts_.port);
    if (inet_pton(AF_INET, opts_.host.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad host " + opts_.host);
    sslen = sizeof *a;
  }
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), sslen) != 0 || ::listen(listenFd_, 1024) != 0) {
    // Saved at once, since close() may change errno.
    int err = errno;
    ::close(listenFd_);
    throw std::runtime_error("test target: cannot listen on " + opts_.host + ": " + std::strerror(err));
  }
  // With port 0 the kernel chose a free port, and this reads it back. The same call returns a
  // fixed port unchanged.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &sslen);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // Last step, because the acceptor uses the listening socket, the wake descriptor and the TLS
  // context.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestTarget::~TestTarget() { stop(); }

void TestTarget::acceptLoop() {
  for (;;) {
    // wakeFd_ becomes readable when stop() writes to it, so the loop ends without waiting out the
    // timeout of one second.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (stopping_) return;
    {
      // reap finished connections
      std::lock_guard lock(impl_->mu);
      for (auto it = impl_->live.begin(); it != impl_->live.end();) {
        // done is the last thing a connection thread sets, so joining it while holding the lock
        // cannot wait for a thread that needs that lock.
        if ((*it)->done) {
          (*it)->thread.join();
          it = impl_->live.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn* c = conn.get();
    // Held from counting the connection until it is in the live list, so a request thread blocks
    // in begin() until its connection is registered.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      ::close(fd);
      return;
    }
    ++impl_->conns;
    conn->thread = std::thread([this, c] {
      impl_->serveConnection(*c);
      if (c->ssl) {
        // Freed before the socket closes; after a reset fd is already -1 and closeFd() does
        // nothing.
        SSL_free(c->ssl);
        c->ssl = nullptr;
      }
      c->closeFd();
      c->done = true;
    });
    impl_->live.push_back(std::move(conn));
  }
}

void TestTarget::stop() {
  // The exchange lets the first call do the work, so an explicit stop() followed by the destructor
  // is harmless.
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
  }
  // Once the acceptor is gone no new connection can appear, so the list taken below is complete.
  acceptor_.join();
  std::list<std::unique_ptr<Conn>> live;
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock, so a waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    impl_->stopping = true;
    live.swap(impl_->live);
  }
  impl_->cv.notify_all();
  // The sockets are shut down before any join, so threads blocked in I/O return. The TLS context
  // and keys are freed after the joins because the threads use them.
  for (auto& c : live) c->interrupt();
  for (auto& c : live) c->thread.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
  if (impl_->identity.cert) X509_free(impl_->identity.cert);
  if (impl_->identity.key) EVP_PKEY_free(impl_->identity.key);
  impl_->ctx = nullptr;
  impl_->identity = {};
}

std::string TestTarget::url(std::string_view pathAndQuery) const {
  std::string host = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  return std::string(opts_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
         std::string(pathAndQuery);
}

// Returns true at once when the count is already reached, false after the timeout. Hits count from
// the last resetCounters(), and a request counts on arrival, before its answer.
bool TestTarget::waitForHits(std::string_view path, std::int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->pathHits.find(path);
    return it != impl_->pathHits.end() && it->second >= n;
  });
}

std::int64_t TestTarget::hits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->totalHits;
}

std::int64_t TestTarget::hits(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pathHits.find(path);
  return it == impl_->pathHits.end() ? 0 : it->second;
}

std::int64_t TestTarget::hits(std::string_view path, std::string_view protocol) const {
  std::lock_guard lock(impl_->mu);
  // Builds the same key as begin(), for example "HTTP/2 /ok".
  auto it = impl_->protoHits.find(std::string(protocol) + " " + std::string(path));
  return it == impl_->protoHits.end() ? 0 : it->second;
}

int TestTarget::peakConcurrency() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

std::int64_t TestTarget::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

void TestTarget::resetCounters() {
  std::lock_guard lock(impl_->mu);
  impl_->totalHits = 0;
  impl_->pathHits.clear();
  impl_->protoHits.clear();
  impl_->last.clear();
  impl_->log.clear();
  // Requests still in flight stay counted, so the new peak starts from them and not from zero.
  // Scripts, overrides and group sizes are left alone.
  impl_->peak = impl_->inflight;
  impl_->conns = 0;
}

std::optional<TargetRequest> TestTarget::lastRequest(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->last.find(path);
  if (it == impl_->last.end()) return std::nullopt;
  return it->second;
}

std::vector<TargetRequest> TestTarget::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

void TestTarget::scriptStatuses(std::string path, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  // Replaces whatever was left of an earlier script for the path; an empty list ends it.
  impl_->scripts[std::move(path)] = std::deque<int>(statuses.begin(), statuses.end());
}

void TestTarget::holdInGroups(std::string path, int n) {
  std::lock_guard lock(impl_->mu);
  // Starts a new count. Requests already waiting stay held until the next group is released,
  // unless n is zero or less, which frees them through the notification below.
  impl_->groupWaiting[path] = 0;
  impl_->groupSize[std::move(path)] = n;
  impl_->cv.notify_all();
}

void TestTarget::setStatus(std::string path, int status) {
  std::lock_guard lock(impl_->mu);
  // Stays in force until clearStatus(), while a scripted status is used once.
  impl_->overrides[std::move(path)] = status;
}

void TestTarget::clearStatus(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.erase(path);
}

}  // namespace testsupport
