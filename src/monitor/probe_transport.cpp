/*
 * Runs one HTTP probe attempt on libcurl, following redirects by hand so that each hop gets its
 * own proxy choice, scheme check and header filtering. performAttempt validates the URL and
 * headers, borrows a curl handle from a pool keyed by origin, sends one request per loop turn
 * against a shared deadline, and gives the handle back. Callbacks record progress in a HopState,
 * which later decides whether a curl error counts. Failures become texts worded for error
 * classification. The policy override and the test certificates are process-wide, each behind its
 * own mutex, and are read once per attempt.
 */
#include "monitor/probe_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "monitor/probe.h"
#include "monitor/url_check.h"
#include "platform/env/test_switches.h"
#include "platform/net/address_guard.h"
#include "platform/http/curl_url.h"
#include "platform/http/proxy_env.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 15000;
constexpr long kKeepAliveSec = 30;
// Head start the first address family gets before curl tries the other one in parallel.
constexpr long kHappyEyeballsMs = 300;
// Used twice: the pool drops handles idle for longer, and curl refuses to reuse connections idle
// for longer.
constexpr long kIdleConnSec = 90;
// Each idle handle keeps at most kConnsPerHandle connections: 200 idle connections in all.
constexpr size_t kIdleHandlesTotal = 100;
constexpr long kConnsPerHandle = 2;  // a redirect's first and last hop
constexpr size_t kIdleHandlesPerHost = 20;
constexpr size_t kBodyLimit = 8192;
constexpr int kMaxRequestsPerAttempt = 10;  // the first request and nine redirects

using platform::http::curlURLPart;
using platform::text::ToLowerASCII;
using platform::text::maskURLPassword;

// Must run before any other curl call here; call_once makes concurrent first attempts wait until
// the initialisation is done.
void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- address policy -------------------------------------------------------

// The probe's rules: loopback only with the test switch, plus the test allowances.
using AddressPolicy = platform::net::AddressRules;

std::mutex policyMu;
// An empty optional means the environment's policy applies; policyMu guards it.
std::optional<std::shared_ptr<const AddressPolicy>> policyOverride;

// The static initialiser runs once, so changing the variable later has no effect in the same
// process.
std::shared_ptr<const AddressPolicy> envPolicy() {
  static const std::shared_ptr<const AddressPolicy> p = [] {
    auto pol = std::make_shared<AddressPolicy>();
    pol->loopback = probeLoopbackSwitchValue(platform::env::testSwitch("TILVAR_PROBE_ALLOW_LOOPBACK"));
    return pol;
  }();
  return p;
}

// Returns a shared pointer, so an attempt keeps its policy alive even if a test replaces the
// override while the attempt runs.
std::shared_ptr<const AddressPolicy> currentPolicy() {
  {
    std::lock_guard lock(policyMu);
    if (policyOverride) return *policyOverride;
  }
  return envPolicy();
}

std::mutex caMu;
std::string testCA;

// ---- handle pool ------------------------------------------------------------

// libcurl keeps a connection cache per easy handle; pooling the handles by
// origin lets keep-alive connections serve later checks from any thread.
class HandlePool {
 public:
  // The handle leaves the idle list, so one thread at a time owns it; the caller must pass it to
  // release. The first match is the most recently used one, whose connections are likeliest to be
  // still open. Gives null when curl cannot create a new handle.
  CURL* acquire(const std::string& origin) {
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu_);
      expired = sweepLocked();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->origin == origin) {
          found = it->handle;
          idle_.erase(it);
          break;
        }
      }
    }
    // Cleanup can close sockets, so it happens after the lock is gone and does not hold up other
    // threads.
    for (CURL* h : expired) curl_easy_cleanup(h);
    return found != nullptr ? found : curl_easy_init();
  }

  // Takes ownership back and puts the handle in front. Both limits then discard the oldest
  // handles: with 20 idle for this origin, adding one more drops the 21st counted from the front.
  void release(CURL* h, const std::string& origin) {
    std::vector<CURL*> drop;
    {
      std::lock_guard lock(mu_);
      idle_.push_front({h, origin, Clock::now()});
      size_t sameOrigin = 0;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->origin == origin && ++sameOrigin > kIdleHandlesPerHost) {
          drop.push_back(it->handle);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      while (idle_.size() > kIdleHandlesTotal) {
        drop.push_back(idle_.back().handle);
        idle_.pop_back();
      }
    }
    for (CURL* d : drop) curl_easy_cleanup(d);
  }

 private:
  struct Idle {
    CURL* handle;
    std::string origin;
    Clock::time_point since;
  };

  // The caller must hold mu_. Entries are pushed to the front with the current time, so the oldest
  // sit at the back and the sweep can stop at the first one young enough.
  std::vector<CURL*> sweepLocked() {
    std::vector<CURL*> out;
    auto limit = Clock::now() - std::chrono::seconds(kIdleConnSec);
    while (!idle_.empty() && idle_.back().since < limit) {
      out.push_back(idle_.back().handle);
      idle_.pop_back();
    }
    return out;
  }

  std::mutex mu_;
  std::list<Idle> idle_;  // most recently used first
};

// Each HTTP version has its own pool, so an HTTP/1.1 attempt cannot pick up a connection on which
// HTTP/2 was negotiated.
struct Transport {
  long httpVersion;
  HandlePool pool;
};

Transport& probeHTTPTransport(bool http11Only) {
  // Live for the whole process (checks may still run while it exits).
  static Transport* const defaultTransport = new Transport{CURL_HTTP_VERSION_2TLS, {}};
  static Transport* const http11Transport = new Transport{CURL_HTTP_VERSION_1_1, {}};
  return http11Only ? *http11Transport : *defaultTransport;
}

// ---- one request ------------------------------------------------------------

struct HopState {
  const AddressPolicy* policy = nullptr;
  bool headersDone = false;  // a final (non-1xx) header block arrived
  long blockCode = 0;
  // Body bytes accepted so far, counted as curl delivers them, which is after any gzip decoding.
  size_t bodyBytes = 0;
  size_t bodyLimit = kBodyLimit;
  // Addresses the policy turned down during this hop; describeFailure names the first one.
  std::vector<std::string> refused;
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* st = static_cast<HopState*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. A line
    // without a space gives 0, which does not count as a final response.
    st->blockCode = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // An interim block such as 103 ends with a blank line too, so only a code from 200 up marks
    // the headers as complete.
    if (st->blockCode >= 200) st->headersDone = true;
  }
  return size * n;
}

size_t onBody(char*, size_t size, size_t n, void* ud) {
  auto* st = static_cast<HopState*>(ud);
  size_t len = size * n;
  // A return value other than len makes curl stop with a write error. With 5000 bytes in, a chunk
  // of 4000 would make 9000, above 8192, so it is refused whole. performAttempt ignores that error
  // because the headers are already in.
  if (st->bodyBytes + len > st->bodyLimit) return 0;  // enough read; abort the transfer
  st->bodyBytes += len;
  return len;
}

// curl calls this for each address it is about to connect to, after name resolution, so the policy
// judges the real address and not the host name. A reused connection opens no socket and was
// checked when it was opened.
curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* st = static_cast<HopState*>(ud);
  std::string refused;
  if (!platform::net::socketAddressAllowed(addr, *st->policy, &refused)) {
    st->refused.push_back(refused);
    // curl takes this as a failed connect and may go on to the host's next address.
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  // curl copies the line, so a temporary string is fine.
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

std::string hostPort(CURLU* u) {
  std::string host = curlURLPart(u, CURLUPART_HOST);
  std::string port = curlURLPart(u, CURLUPART_PORT);
  if (port.empty()) port = ToLowerASCII(curlURLPart(u, CURLUPART_SCHEME)) == "https" ? "443" : "80";
  return host + ":" + port;
}

// Fixed wording for the common codes keeps classification independent of the C library's messages.
std::string describeErrno(long err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ETIMEDOUT: return "connection timed out";
    default: return ToLowerASCII(std::strerror(static_cast<int>(err)));
  }
}

// Causes worded so that the error classes come out right: "timeout",
// "no such host", "tls"/"x509", "connection refused"; HTTP/2 and broken
// connections carry "http2", "reset", "eof", "broken pipe" or "malformed".
std::string describeFailure(CURLcode rc, CURL* h, const HopState& st, CURLU* u, const char* detailBuf,
                            long timeoutMs) {
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  char* ipRaw = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ipRaw);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  // Prefers the address curl actually used; without one, the host and port of the URL stand in.
  std::string peer = (ipRaw != nullptr && *ipRaw) ? std::string(ipRaw) + ":" + std::to_string(port) : hostPort(u);
  // More than one colon means IPv6: "::1:443" becomes "[::1]:443". A host taken from the URL
  // already has its brackets and is left alone.
  if (peer.find(':') != peer.rfind(':') && peer.front() != '[') {  // bare IPv6 address
    auto colon = peer.rfind(':');
    peer = "[" + peer.substr(0, colon) + "]" + peer.substr(colon);
  }
  // The error buffer is more specific than the generic text but can be empty.
  std::string detail = detailBuf != nullptr && *detailBuf ? std::string(detailBuf) : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + curlURLPart(u, CURLUPART_HOST) + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup proxy: no such host (" + detail + ")";
    case CURLE_COULDNT_CONNECT:
      // A refused address also surfaces as a connect failure, so this comes before the errno,
      // which would hide the real reason.
      if (!st.refused.empty()) {
        return "dial tcp " + hostPort(u) + ": refusing to connect to " + st.refused.front() +
               ": loopback, private, link-local and reserved addresses are not allowed";
      }
      if (osErr != 0) return "dial tcp " + peer + ": connect: " + describeErrno(osErr);
      return "dial tcp " + peer + ": " + detail;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connectUs = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
      // A connect time of zero is taken to mean the connection was never made, so the text names
      // the dial and not the response.
      if (connectUs == 0) return "dial tcp " + hostPort(u) + ": i/o timeout";
      return "timeout: no complete response within " + std::to_string(timeoutMs) + " ms (deadline exceeded)";
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      // OpenSSL's verify code gives the precise cause, such as an expired certificate; zero means
      // it has none to offer.
      if (verify != 0) return std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(verify);
      return "tls: failed to verify certificate: " + detail;
    }
    case CURLE_SSL_CONNECT_ERROR:
      // A peer that resets the connection during the handshake is reported as a connection error,
      // not as a TLS one.
      if (osErr == ECONNRESET) return "read tcp " + peer + ": read: connection reset by peer";
      return "tls: handshake failure: " + detail;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "tls: " + detail;
    case CURLE_HTTP2:
      return "http2: framing layer error: " + detail;
    case CURLE_HTTP2_STREAM:
      return "http2: stream error: " + detail;
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_SEND_ERROR:
      if (osErr != 0) return "write tcp " + peer + ": write: " + describeErrno(osErr);
      return "write tcp " + peer + ": " + detail;
    case CURLE_RECV_ERROR:
      if (osErr != 0) return "read tcp " + peer + ": read: " + describeErrno(osErr);
      return "read tcp " + peer + ": " + detail;
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_WEIRD_SERVER_REPLY:
      return "net/http: HTTP/1.x transport connection broken: malformed HTTP response (" + detail + ")";
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // curl also gives this code for an answer that is no HTTP at all ("HTTP/0.9"); the
      // scheme of the request is then one we speak.
      std::string scheme = ToLowerASCII(curlURLPart(u, CURLUPART_SCHEME));
      if (scheme == "http" || scheme == "https")
        return "net/http: HTTP/1.x transport connection broken: malformed HTTP response (" + detail + ")";
      return "unsupported protocol scheme \"" + scheme + "\"";
    }
    default:
      return ToLowerASCII(curl_easy_strerror(rc)) + (detail.empty() ? "" : ": " + detail);
  }
}

// Other 3xx codes, 304 among them, are final answers.
bool isRedirectStatus(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// curl sends header lines as given, so a colon or a line break inside a name would change the
// request. Testing for control characters first also keeps a zero byte away from strchr, which
// would match it against the terminator.
bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// Tabs and bytes from 0x80 up pass; CR and LF do not, as they would start a new header line.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Credentials set by the user must not follow a redirect to another site.
bool sameSiteOrSubdomain(const std::string& from, const std::string& to) {
  std::string a = ToLowerASCII(from), b = ToLowerASCII(to);
  return a == b || (b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.');
}

bool isSensitiveHeader(std::string_view name) {
  std::string n = ToLowerASCII(name);
  return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
}

}  // namespace

// Null counts as off, and so does any other text; blanks are not trimmed, so " 1" is off.
bool probeLoopbackSwitchValue(const char* v) {
  if (v == nullptr) return false;
  std::string s = ToLowerASCII(v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

void SetProbeAddressAllowanceForTesting(std::optional<ProbeAddressAllowance> allowance) {
  std::optional<std::shared_ptr<const AddressPolicy>> next;
  if (allowance) {
    auto pol = std::make_shared<AddressPolicy>();
    pol->loopback = allowance->loopback;
    for (const auto& e : allowance->exact) {
      // Entries that do not parse as an address are skipped without notice.
      if (auto ip = IPAddr::parse(e)) pol->exact.push_back(*ip);
    }
    next = std::move(pol);
  }
  // The new policy is built before the lock is taken, so the lock covers just the swap.
  std::lock_guard lock(policyMu);
  policyOverride = std::move(next);
}

void SetProbeTrustedCAForTesting(std::string pem) {
  std::lock_guard lock(caMu);
  testCA = std::move(pem);
}

namespace probe_detail {

AttemptOutcome performAttempt(const Attempt& a) {
  // Must come before curl_url below, the first curl call of the attempt.
  ensureCurlInit();
  const std::string op = a.method == "HEAD" ? "Head" : "Get";
  // Builds a transport failure: requestError stays false and the password in the URL is masked.
  auto failure = [&](const std::string& url, const std::string& cause) {
    AttemptOutcome out;
    out.error = op + " \"" + maskURLPassword(url) + "\": " + cause;
    return out;
  };

  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // curl would guess a scheme for such a URL, so it is rejected here. "localhost:8080" is reported
  // with the scheme "localhost", "example.com" with an empty one.
  if (a.url.find("://") == std::string::npos) {
    auto colon = a.url.find(':');
    std::string scheme = colon == std::string::npos ? "" : ToLowerASCII(a.url.substr(0, colon));
    return failure(a.url, "unsupported protocol scheme \"" + scheme + "\"");
  }
  // Unknown schemes are let through the parser so that the check below can report them by name.
  // Only a parse error sets requestError.
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, a.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
      uc != CURLUE_OK) {
    AttemptOutcome out;
    out.requestError = true;
    out.error = "parse \"" + maskURLPassword(a.url) + "\": " + ToLowerASCII(curl_url_strerror(uc));
    return out;
  }
  std::string scheme = ToLowerASCII(curlURLPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return failure(a.url, "unsupported protocol scheme \"" + scheme + "\"");
  // Checked before a handle is borrowed, so these early returns have nothing to give back.
  for (const auto& [name, value] : a.headers) {
    if (!validHeaderName(name)) return failure(a.url, "net/http: invalid header field name \"" + name + "\"");
    if (!validHeaderValue(value)) return failure(a.url, "net/http: invalid header field value for \"" + name + "\"");
  }

  // Later redirect targets are compared with this first host, not with the previous hop.
  const std::string firstHost = curlURLPart(u.get(), CURLUPART_HOST);
  std::vector<std::pair<std::string, std::string>> headers = a.headers;
  bool customEncoding = std::any_of(headers.begin(), headers.end(),
                                    [](const auto& h) { return ToLowerASCII(h.first) == "accept-encoding"; });
  std::string ca;
  {
    std::lock_guard lock(caMu);
    // A private copy, because curl is given a pointer into it and a test may replace testCA
    // meanwhile.
    ca = testCA;
  }
  auto policy = currentPolicy();
  Transport& transport = probeHTTPTransport(a.http11Only);
  // The key comes from the first URL only; a handle that followed redirects still goes back under
  // it.
  std::string origin = scheme + "://" + ToLowerASCII(hostPort(u.get()));
  // From here on the loop must be left with break, not return, or the handle would not get back to
  // the pool.
  CURL* h = transport.pool.acquire(origin);
  if (h == nullptr) return failure(a.url, "out of memory");

  const auto deadline = Clock::now() + std::chrono::seconds(a.timeoutSec);
  std::string currentURL = a.url;
  AttemptOutcome out;
  for (int requests = 1;; ++requests) {
    long remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // This guard is needed because curl reads a timeout of 0 as no limit.
    if (remainingMs <= 0) {
      out = failure(currentURL, "timeout: no complete response within " + std::to_string(a.timeoutSec * 1000L) +
                                    " ms (deadline exceeded)");
      break;
    }
    // Fresh for each hop, so a redirect's own headers and body do not count towards the next
    // response.
    HopState st;
    st.policy = policy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    CurlSlist list;
    // curl treats "Name:" without a value as an order to drop the header; "Name;" is its syntax
    // for sending it empty.
    for (const auto& [name, value] : headers) list.add(value.empty() ? name + ";" : name + ": " + value);

    // Clears the options of the previous hop or user but keeps live connections, which is what
    // makes pooling worthwhile. All options must therefore be set again below.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_CURLU, u.get());
    // Keeps curl from using signals for timeouts, which is unsuitable with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are handled below, where the hop limit, the scheme and the credentials are
    // checked.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, transport.httpVersion);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Each hop gets what is left of the deadline: with 30 seconds in all and 12 spent, the next
    // request has 18000 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
    curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnSec);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnsPerHandle);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    // Without this, a proxy's 200 answer to CONNECT would reach onHeader and set headersDone, and
    // a later TLS failure would be ignored.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Chosen again for each hop, because the reset cleared it and the next URL may need another
    // proxy or none.
    platform::http::SetProxyFromEnvironment(h, currentURL);
    if (a.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      // Also makes curl decode the body. If the user sends an Accept-Encoding header, that one is
      // left to stand alone.
      if (!customEncoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &st);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!ca.empty()) {
      // NOCOPY makes curl read from ca directly, so ca has to outlive the transfer; it is declared
      // outside the loop.
      curl_blob blob{ca.data(), ca.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    CURLcode rc = curl_easy_perform(h);
    // Once a final header block is in, body errors (the cut at 8 KiB included) do not count.
    if (rc != CURLE_OK && !st.headersDone) {
      out = failure(currentURL, describeFailure(rc, h, st, u.get(), errbuf, a.timeoutSec * 1000L));
      break;
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    // curl gives the target as an absolute URL, resolved against the current one. A redirect
    // status without a target, or with following switched off, is the final status.
    if (a.follow && isRedirectStatus(code) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr && *location != '\0') {
      // Copied at once, because curl owns the string and the next reset or transfer may invalidate
      // it.
      std::string next = location;
      // The tenth request may still answer, but if it redirects again the attempt fails.
      if (requests >= kMaxRequestsPerAttempt) {
        out = failure(next, "too many redirects");
        break;
      }
      // Overwrites the URL object that the next turn of the loop sends.
      if (curl_url_set(u.get(), CURLUPART_URL, next.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) !=
          CURLUE_OK) {
        out = failure(currentURL, "failed to parse Location header \"" + maskURLPassword(next) + "\"");
        break;
      }
      std::string nextScheme = ToLowerASCII(curlURLPart(u.get(), CURLUPART_SCHEME));
      if (nextScheme != "http" && nextScheme != "https") {
        out = failure(next, "unsupported protocol scheme \"" + nextScheme + "\"");
        break;
      }
      if (!sameSiteOrSubdomain(firstHost, curlURLPart(u.get(), CURLUPART_HOST))) {
        // The headers are erased for good: a later redirect back to the first host does not
        // restore them.
        std::erase_if(headers, [](const auto& hd) { return isSensitiveHeader(hd.first); });
      }
      currentURL = next;
      continue;
    }
    out.status = static_cast<int>(code);
    break;
  }
  curl_easy_reset(h);  // drop pointers into this attempt's stack before the handle is shared again
  transport.pool.release(h, origin);
  // Whatever a library text echoed, the user-info password never leaves.
  if (!out.error.empty()) {
    std::string masked = maskURLPassword(a.url);
    std::string plain = a.url;
    auto s = plain.find("://");
    auto ms = masked.find("://");
    if (masked != plain && s != std::string::npos && ms != std::string::npos) {
      std::string rawAuth = plain.substr(s + 3, plain.find('@', s) - s - 3);
      std::string maskedAuth = masked.substr(ms + 3, masked.find('@', ms) - ms - 3);
      for (size_t pos; (pos = out.error.find(rawAuth + "@")) != std::string::npos;) {
        out.error.replace(pos, rawAuth.size(), maskedAuth);
      }
    }
  }
  return out;
}

}  // namespace probe_detail

}  // namespace monitor
