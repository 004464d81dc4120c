#include "monitor/probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/env/test_switches.h"
#include "support/http_client.h"
#include "support/test_target.h"

using monitor::ProbeHeaders;
using monitor::ProbeResult;
using testsupport::TestTarget;

namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Answers every connection on 127.0.0.1 with the same bytes, whatever was asked, and closes it.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listening socket was shut down
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        (void)!::write(c, reply_.data(), reply_.size());
        ::close(c);
      }
    });
  }
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{true, {}});
    monitor::SetProbeTrustedCAForTesting("");
  }
  void TearDown() override {
    monitor::SetProbeAddressAllowanceForTesting(std::nullopt);
    monitor::SetProbeTrustedCAForTesting("");
  }

  ProbeResult get(const std::string& url, bool follow = false, int expected = 200, int timeoutSec = 5,
                  const ProbeHeaders& headers = {}) {
    return monitor::ProbeHTTPWithOptions("GET", url, "", timeoutSec, follow, expected, headers);
  }

  TestTarget target;
};

}  // namespace

TEST_F(Probe, StatusDecidesUpAndNonTransientStatusesAreNotRetried) {
  struct Case {
    const char* path;
    bool follow;
    int expected;
    int status;
    bool up;
  };
  const Case cases[] = {
      {"/ok", false, 200, 200, true},
      {"/status/204", false, 200, 204, true},          // any 2xx when 200 is expected
      {"/status/299", false, 200, 299, true},
      {"/status/301", false, 200, 301, false},         // redirect not followed: its status counts
      {"/status/301", false, 301, 301, true},
      {"/status/201", false, 204, 201, false},         // other expectations match exactly
      {"/status/404", false, 200, 404, false},
      {"/status/500", false, 200, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    target.resetCounters();
    ProbeResult r = get(target.url(c.path), c.follow, c.expected);
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.Up, c.up);
    EXPECT_EQ(r.ErrorType, c.up ? "" : "unexpected_status");
    EXPECT_EQ(r.ErrorMessage, "");
    EXPECT_EQ(target.hits(c.path), 1);
  }
}

TEST_F(Probe, ServiceUnavailableIsRetriedOnceAfterAPause) {
  ProbeResult r = get(target.url("/status/503"));
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_FALSE(r.Up);
  EXPECT_EQ(r.ErrorType, "unexpected_status");
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].atMs - reqs[0].atMs, 400);
  EXPECT_GE(r.ResponseMs, 400);
}

TEST_F(Probe, RecoveredSiteOnRetryIsUp) {
  target.scriptStatuses("/flaky", {502, 200});
  ProbeResult r = get(target.url("/flaky"));
  EXPECT_TRUE(r.Up);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(target.hits("/flaky"), 2);
}

TEST_F(Probe, HeadFallsBackToGetOnlyForRefusingStatuses) {
  ProbeResult r = monitor::ProbeHTTPWithOptions(" head ", target.url("/head-refused"), "", 5, false, 200, {});
  EXPECT_TRUE(r.Up);
  EXPECT_EQ(r.StatusCode, 200);
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");

  target.resetCounters();
  r = monitor::ProbeHTTPWithOptions("HEAD", target.url("/status/404"), "", 5, false, 200, {});
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.ErrorType, "unexpected_status");
  reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");

  for (const char* m : {"", "POST", "get", "HEADX"}) {
    target.resetCounters();
    EXPECT_TRUE(monitor::ProbeHTTPWithOptions(m, target.url("/ok"), "", 5, false, 200, {}).Up);
    EXPECT_EQ(target.lastRequest("/ok")->method, "GET") << m;
  }
}

TEST_F(Probe, RedirectPolicy) {
  ProbeResult r = get(target.url("/redirect/9"), true);
  EXPECT_TRUE(r.Up) << r.ErrorMessage;
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(target.hits(), 10);

  for (const char* path : {"/redirect/10", "/redirect/11"}) {
    target.resetCounters();
    r = get(target.url(path), true);
    EXPECT_FALSE(r.Up);
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.ErrorType, "connection_error");
    EXPECT_TRUE(r.ErrorMessage.ends_with("too many redirects")) << r.ErrorMessage;
    EXPECT_EQ(target.hits(), 20) << "ten requests per attempt, retried once";
  }

  target.resetCounters();
  r = get(target.url("/redirect/3"), false);
  EXPECT_EQ(r.StatusCode, 302);
  EXPECT_EQ(r.ErrorType, "unexpected_status");
  EXPECT_EQ(target.hits(), 1);
}

TEST_F(Probe, TransportFailuresAreClassified) {
  testsupport::ClosedPort closed;
  ProbeResult r = get("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
  EXPECT_EQ(r.ErrorType, "connection_refused") << r.ErrorMessage;
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(contains(r.ErrorMessage, "connection refused"));
  EXPECT_GE(r.ResponseMs, 400) << "retried once";

  // A label longer than 63 bytes is refused by the resolver itself: no query leaves the machine,
  // so a slow or absent name server can neither answer nor time the check out.
  const std::string unresolvable = std::string(64, 'n') + ".invalid";
  r = get("http://" + unresolvable + "/");
  EXPECT_EQ(r.ErrorType, "dns_error") << r.ErrorMessage;
  EXPECT_TRUE(contains(r.ErrorMessage, "lookup " + unresolvable + ": no such host")) << r.ErrorMessage;
  EXPECT_GE(r.ResponseMs, 400) << "retried once";

  r = get("http://bad host name/");
  EXPECT_EQ(r.ErrorType, "request_error") << r.ErrorMessage;

  r = get("ftp://127.0.0.1/file");
  EXPECT_EQ(r.ErrorType, "connection_error");
  EXPECT_TRUE(contains(r.ErrorMessage, "unsupported protocol scheme \"ftp\"")) << r.ErrorMessage;

  target.resetCounters();
  r = get(target.url("/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2F"), true);
  EXPECT_EQ(r.ErrorType, "connection_error");
  EXPECT_TRUE(contains(r.ErrorMessage, "unsupported protocol scheme")) << r.ErrorMessage;
}

// A checked site that answers with bytes that are no HTTP is reported as such, not as a
// scheme the probe would not speak.
TEST_F(Probe, AnswerThatIsNoHTTPIsAMalformedResponse) {
  for (const char* reply : {"\xff\xfe garbage\r\n\r\n", "HTTP/9.x 200 OK\r\n\r\n"}) {
    SCOPED_TRACE(reply);
    RawReplyServer site(reply);
    ProbeResult r = get(site.url("/"));
    EXPECT_EQ(r.ErrorType, "connection_error") << r.ErrorMessage;
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_TRUE(contains(r.ErrorMessage, "malformed HTTP response")) << r.ErrorMessage;
    EXPECT_FALSE(contains(r.ErrorMessage, "unsupported protocol scheme")) << r.ErrorMessage;
  }
}

TEST_F(Probe, ResetConnectionRetriesOverHTTP11AndAfterPause) {
  ProbeResult r = get(target.url("/reset"));
  EXPECT_EQ(r.ErrorType, "connection_error") << r.ErrorMessage;
  EXPECT_TRUE(contains(r.ErrorMessage, "reset") || contains(r.ErrorMessage, "EOF")) << r.ErrorMessage;
  EXPECT_TRUE(contains(r.ErrorMessage, "Get \"" + target.url("/reset") + "\"")) << r.ErrorMessage;
  EXPECT_EQ(target.hits("/reset"), 3) << "first attempt, HTTP/1.1 retry, retry after the pause";
}

TEST_F(Probe, TimeoutThenStatusReportsTheStatus) {
  const std::string path = "/delay/3000";
  target.scriptStatuses(path, {0, 503});  // the first attempt waits out its time-out, the retry gets 503
  ProbeResult r = get(target.url(path), false, 200, 1);
  EXPECT_EQ(r.ErrorType, "unexpected_status") << r.ErrorMessage;
  EXPECT_EQ(r.StatusCode, 503);
  // curl may end a time-out a millisecond or so before it is due, so the floor keeps a little slack;
  // without the pause the figure would be near 1,000.
  EXPECT_GE(r.ResponseMs, 1350) << "time-out, pause and retry all counted";
  EXPECT_EQ(target.hits(path), 2);
}

TEST_F(Probe, TimeoutBoundsEachAttempt) {
  ProbeResult r = get(target.url("/delay/5000"), false, 200, 1);
  EXPECT_EQ(r.ErrorType, "timeout") << r.ErrorMessage;
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(target.hits("/delay/5000"), 2);
  EXPECT_GE(r.ResponseMs, 2350) << "two time-outs and the pause, less curl's early-firing slack";
}

TEST_F(Probe, BodyReadStopsAfterALimitAndGzipIsAskedForOnGet) {
  ProbeResult r = get(target.url("/endless"), false, 200, 10);
  // Held until its time-out, the check would be a time-out, not up.
  EXPECT_TRUE(r.Up) << r.ErrorMessage;

  r = get(target.url("/gzip"));
  EXPECT_TRUE(r.Up) << r.ErrorMessage;
  EXPECT_EQ(target.lastRequest("/gzip")->header("accept-encoding"), "gzip");

  r = monitor::ProbeHTTPWithOptions("HEAD", target.url("/gzip"), "", 5, false, 200, {});
  EXPECT_TRUE(r.Up);
  EXPECT_EQ(target.lastRequest("/gzip")->header("accept-encoding"), "");

  r = get(target.url("/gzip"), false, 200, 5, {{"Accept-Encoding", "identity"}});
  EXPECT_TRUE(r.Up);
  EXPECT_EQ(target.lastRequest("/gzip")->header("accept-encoding"), "identity");
}

TEST_F(Probe, RequestHeaders) {
  ProbeResult r = get(target.url("/ok"));
  ASSERT_TRUE(r.Up);
  auto req = *target.lastRequest("/ok");
  EXPECT_EQ(req.header("user-agent"), monitor::kDefaultProbeUserAgent);
  EXPECT_TRUE(req.header("user-agent").ends_with("Tilvar/1.0"));
  EXPECT_EQ(req.header("accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  EXPECT_EQ(req.header("accept-language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(req.header("cache-control"), "no-cache");
  EXPECT_EQ(req.header("pragma"), "no-cache");

  monitor::ProbeHTTPWithOptions("GET", target.url("/ok"), "   ", 5, false, 200, {});
  EXPECT_EQ(target.lastRequest("/ok")->header("user-agent"), monitor::kDefaultProbeUserAgent);
  // Unicode spaces count as blank too (a pasted no-break or ideographic space).
  monitor::ProbeHTTPWithOptions("GET", target.url("/ok"), "\u00a0\u3000", 5, false, 200, {});
  EXPECT_EQ(target.lastRequest("/ok")->header("user-agent"), monitor::kDefaultProbeUserAgent);
  monitor::ProbeHTTPWithOptions("GET", target.url("/ok"), " Setting-UA ", 5, false, 200, {});
  EXPECT_EQ(target.lastRequest("/ok")->header("user-agent"), "Setting-UA");

  ProbeHeaders custom = {{"host", "evil.example"},       {"user-agent", "Custom/2"}, {" x-api-key ", "k1"},
                         {"PRAGMA", "keep"},             {"", "ignored"},           {"Cache-Control", ""}};
  r = monitor::ProbeHTTPWithOptions("GET", target.url("/ok"), "Setting-UA", 5, false, 200, custom);
  ASSERT_TRUE(r.Up) << r.ErrorMessage;
  req = *target.lastRequest("/ok");
  EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(target.port()));
  EXPECT_EQ(req.header("user-agent"), "Custom/2");
  EXPECT_EQ(req.header("x-api-key"), "k1");
  EXPECT_EQ(req.header("pragma"), "keep");
  EXPECT_EQ(req.header("cache-control"), "");
  EXPECT_TRUE(req.headers.count("cache-control"));
  EXPECT_EQ(req.header("accept-language"), "zh-CN,zh;q=0.9,en;q=0.8");

  // a value that would smuggle another header line is refused before sending
  target.resetCounters();
  r = get(target.url("/ok"), false, 200, 5, {{"X-Bad", "a\r\nInjected: 1"}});
  EXPECT_EQ(r.ErrorType, "connection_error");
  EXPECT_TRUE(contains(r.ErrorMessage, "invalid header field value")) << r.ErrorMessage;
  EXPECT_EQ(target.hits(), 0);
}

TEST_F(Probe, CredentialsStayOnTheFirstSite) {
  TestTarget other({.host = "127.0.0.2"});
  ProbeHeaders auth = {{"Authorization", "Bearer secret"}, {"X-Trace", "t"}};
  std::string away = "/redirect-to?url=" + other.url("/ok");
  ProbeResult r = get(target.url(away), true, 200, 5, auth);
  ASSERT_TRUE(r.Up) << r.ErrorMessage;
  auto req = *other.lastRequest("/ok");
  EXPECT_EQ(req.header("authorization"), "");
  EXPECT_EQ(req.header("x-trace"), "t");

  r = get(target.url("/redirect/1"), true, 200, 5, auth);
  ASSERT_TRUE(r.Up);
  EXPECT_EQ(target.lastRequest("/redirect/0")->header("authorization"), "Bearer secret");
}

TEST_F(Probe, PasswordsAreMaskedInErrors) {
  testsupport::ClosedPort closed;
  const int port = closed.port();
  ProbeResult r = get("http://alice:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_FALSE(contains(r.ErrorMessage, "s3cret-pw")) << r.ErrorMessage;
  EXPECT_TRUE(contains(r.ErrorMessage, "alice:***@127.0.0.1")) << r.ErrorMessage;

  std::string loc = "http://bob:hunter2@127.0.0.1:" + std::to_string(port) + "/";
  r = get(target.url("/redirect-to?url=" + loc), true);
  EXPECT_FALSE(contains(r.ErrorMessage, "hunter2")) << r.ErrorMessage;

  r = get("http://carol:pw1@bad host/");
  EXPECT_EQ(r.ErrorType, "request_error");
  EXPECT_FALSE(contains(r.ErrorMessage, "pw1")) << r.ErrorMessage;
}

TEST_F(Probe, KeepAliveConnectionsAreReused) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(get(target.url("/ok")).Up);
  EXPECT_EQ(target.connections(), 1);
}

TEST_F(Probe, ManyThreadsAtOnce) {
  std::atomic<int> up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) up += get(target.url("/delay/20")).Up ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(up.load(), 80);
  EXPECT_GT(target.peakConcurrency(), 1);
  EXPECT_LE(target.connections(), 16 + 4) << "connections are kept for later checks";
}

TEST_F(Probe, UntrustedCertificateIsSSLError) {
  TestTarget tls({.tls = true});
  ProbeResult r = get(tls.url("/ok"));
  EXPECT_EQ(r.ErrorType, "ssl_error") << r.ErrorMessage;
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(contains(r.ErrorMessage, "x509") || contains(r.ErrorMessage, "certificate")) << r.ErrorMessage;
  EXPECT_GE(r.ResponseMs, 400) << "retried once";
  EXPECT_EQ(tls.hits(), 0);
}

TEST_F(Probe, HTTP2IsNegotiatedAndStreamErrorsFallBackToHTTP11) {
  TestTarget tls({.tls = true});
  monitor::SetProbeTrustedCAForTesting(tls.certificatePEM());
  ProbeResult r = get(tls.url("/ok"));
  ASSERT_TRUE(r.Up) << r.ErrorMessage;
  EXPECT_EQ(tls.hits("/ok", "HTTP/2"), 1);

  r = get(tls.url("/h2-reset"));
  EXPECT_TRUE(r.Up) << r.ErrorMessage;
  EXPECT_EQ(tls.hits("/h2-reset", "HTTP/2"), 1);
  EXPECT_EQ(tls.hits("/h2-reset", "HTTP/1.1"), 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(get(tls.url("/ok")).Up);
  EXPECT_EQ(tls.hits("/ok", "HTTP/2"), 6);
  EXPECT_EQ(tls.connections(), 2) << "one kept connection per transport";

  TestTarget h1only({.tls = true, .http2 = false});
  monitor::SetProbeTrustedCAForTesting(h1only.certificatePEM());
  EXPECT_TRUE(get(h1only.url("/ok")).Up);
  EXPECT_EQ(h1only.hits("/ok", "HTTP/1.1"), 1);
}

TEST_F(Probe, ConnectTimeAddressCheckRefusesRedirectToLoopback) {
  // 127.0.0.2 stands in for a public site; every other loopback address is refused.
  monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{false, {"127.0.0.2"}});
  TestTarget site({.host = "127.0.0.2"});
  ASSERT_TRUE(get(site.url("/ok")).Up);

  ProbeResult r = get(site.url("/redirect-to?url=" + target.url("/ok")), true);
  EXPECT_FALSE(r.Up);
  EXPECT_EQ(r.ErrorType, "connection_error") << r.ErrorMessage;
  EXPECT_TRUE(contains(r.ErrorMessage, "refusing to connect to 127.0.0.1")) << r.ErrorMessage;
  EXPECT_EQ(target.hits(), 0);

  r = get(target.url("/ok"));
  EXPECT_EQ(r.ErrorType, "connection_error") << r.ErrorMessage;
  EXPECT_EQ(target.hits(), 0);

  // the switch off: no loopback address at all (a fresh site, so no kept connection)
  monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{});
  TestTarget fresh({.host = "127.0.0.2"});
  r = get(fresh.url("/ok"));
  EXPECT_EQ(r.ErrorType, "connection_error");
  EXPECT_TRUE(contains(r.ErrorMessage, "refusing to connect to 127.0.0.2")) << r.ErrorMessage;
  EXPECT_EQ(fresh.hits(), 0);
}

TEST_F(Probe, ConnectTimeAddressCheckRefusesIPv4CompatibleSpelling) {
  // Loopback is open to the probe here; ::127.0.0.1 names the same machine but is no loopback
  // address by its own form, and the shared rules judge it by its IPv4 address.
  ASSERT_TRUE(get(target.url("/ok")).Up);
  ProbeResult r = get("http://[::127.0.0.1]:" + std::to_string(target.port()) + "/ok");
  EXPECT_FALSE(r.Up);
  EXPECT_EQ(r.ErrorType, "connection_error") << r.ErrorMessage;
  EXPECT_TRUE(contains(r.ErrorMessage, "refusing to connect to ::127.0.0.1")) << r.ErrorMessage;
  EXPECT_EQ(target.hits(), 1);
}

TEST(ProbePieces, ParseCustomHeadersJSON) {
  struct Case {
    const char* text;
    std::optional<ProbeHeaders> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"<nil>", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"{\"X-A\": 1}", std::nullopt},
      {"{\"X-A\": \"1\", \"X-B\": null}", std::nullopt},
      {"{not json", std::nullopt},
      {"null", std::nullopt},
      {" {\"X-A\": \"1\", \"authorization\": \"Bearer t\"} ", ProbeHeaders{{"X-A", "1"}, {"authorization", "Bearer t"}}},
      {"{}", ProbeHeaders{}},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::ParseCustomHeadersJSON(c.text), c.want) << c.text;
}

TEST(ProbePieces, ClassifyNetError) {
  const std::pair<const char*, const char*> cases[] = {
      {"Get \"u\": dial tcp 1.2.3.4:80: i/o timeout", "timeout"},
      {"context deadline exceeded", "timeout"},
      {"tls: handshake timeout", "timeout"},  // first match wins
      {"dial tcp: lookup x.invalid: no such host", "dns_error"},
      {"tls: failed to verify certificate: x509: self-signed certificate", "ssl_error"},
      {"remote error: TLS alert", "ssl_error"},
      {"dial tcp 127.0.0.1:1: connect: connection refused", "connection_refused"},
      {"EOF", "connection_error"},
      {"too many redirects", "connection_error"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(monitor::classifyNetError(msg), want) << msg;
}

TEST(ProbePieces, ShouldRetryHTTP11) {
  struct Case {
    bool up;
    const char* type;
    const char* msg;
    bool retry;
  };
  const Case cases[] = {
      {false, "connection_error", "http2: stream error: PROTOCOL_ERROR", true},
      {false, "connection_error", "read: connection RESET by peer", true},
      {false, "timeout", "unexpected EOF, i/o timeout", true},
      {false, "ssl_error", "tls: write: broken pipe", true},
      {false, "connection_error", "malformed HTTP response", true},
      {false, "connection_error", "too many redirects", false},
      {false, "connection_refused", "connection reset", false},
      {false, "dns_error", "eof", false},
      {false, "", "eof", false},
      {true, "", "", false},
  };
  for (const auto& c : cases) {
    ProbeResult r;
    r.Up = c.up;
    r.ErrorType = c.type;
    r.ErrorMessage = c.msg;
    EXPECT_EQ(monitor::shouldRetryHTTP11(r), c.retry) << c.type << ": " << c.msg;
  }
}

TEST(ProbePieces, NormalizeMethodAndLoopbackSwitch) {
  EXPECT_EQ(monitor::normalizeProbeMethod(" head "), "HEAD");
  EXPECT_EQ(monitor::normalizeProbeMethod("Head"), "HEAD");
  EXPECT_EQ(monitor::normalizeProbeMethod("\u00a0head\u3000"), "HEAD");
  EXPECT_EQ(monitor::normalizeProbeMethod(""), "GET");
  EXPECT_EQ(monitor::normalizeProbeMethod("DELETE"), "GET");
  for (const char* on : {"1", "true", "TRUE", "yes", "on"}) EXPECT_TRUE(monitor::probeLoopbackSwitchValue(on)) << on;
  for (const char* off : {"", "0", "false", "no", "2"}) EXPECT_FALSE(monitor::probeLoopbackSwitchValue(off)) << off;
  EXPECT_FALSE(monitor::probeLoopbackSwitchValue(nullptr));
}

TEST_F(Probe, ProxyFromTheEnvironmentIsUsedAndMayBeLocal) {
  monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{});  // loopback switch off
  TestTarget proxy({.host = "127.0.0.3"});
  const char* saved[] = {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  for (const char* v : saved) {
    const char* cur = std::getenv(v);
    env.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
    unsetenv(v);
  }
  setenv("http_proxy", ("http://127.0.0.3:" + std::to_string(proxy.port())).c_str(), 1);
  ProbeResult viaProxy = get("http://site.example/ok");
  unsetenv("http_proxy");
  ProbeResult direct = get(proxy.url("/ok"));
  for (const auto& [name, value] : env) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
  }
  EXPECT_TRUE(viaProxy.Up) << viaProxy.ErrorMessage;
  ASSERT_TRUE(proxy.lastRequest("/ok"));
  EXPECT_EQ(proxy.lastRequest("/ok")->header("host"), "site.example");
  EXPECT_EQ(direct.ErrorType, "connection_error") << "the proxy's address is not open for direct checks";
}

// The loopback switch is read from the environment once per process, so it is
// checked in child processes of this test binary.
TEST(ProbeEnv, LoopbackSwitchIsReadFromTheEnvironment) {
  if (const char* mode = std::getenv("TILVAR_PROBE_ENV_CHILD")) {
    // A test build's server turns test switches on at start; this child stands in for it.
    if (std::string(mode) != "release") platform::env::EnableTestSwitches();
    TestTarget t;
    ProbeResult r = monitor::ProbeHTTPWithOptions("GET", t.url("/ok"), "", 5, false, 200, {});
    if (std::string(mode) == "on") {
      EXPECT_TRUE(r.Up) << r.ErrorMessage;
    } else {
      EXPECT_EQ(r.ErrorType, "connection_error");
      EXPECT_TRUE(contains(r.ErrorMessage, "refusing to connect to 127.0.0.1")) << r.ErrorMessage;
      EXPECT_EQ(t.hits(), 0);
    }
    return;
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string run = std::string("'") + self + "' --gtest_filter=ProbeEnv.LoopbackSwitchIsReadFromTheEnvironment >/dev/null 2>&1";
  EXPECT_EQ(std::system(("env TILVAR_PROBE_ENV_CHILD=on TILVAR_PROBE_ALLOW_LOOPBACK=1 " + run).c_str()), 0);
  EXPECT_EQ(std::system(("env -u TILVAR_PROBE_ALLOW_LOOPBACK TILVAR_PROBE_ENV_CHILD=off " + run).c_str()), 0);
  EXPECT_EQ(std::system(("env TILVAR_PROBE_ENV_CHILD=off TILVAR_PROBE_ALLOW_LOOPBACK=0 " + run).c_str()), 0);
  // Without test switches (a release build) the variable is not read at all.
  EXPECT_EQ(std::system(("env TILVAR_PROBE_ENV_CHILD=release TILVAR_PROBE_ALLOW_LOOPBACK=1 " + run).c_str()), 0);
}

TEST_F(Probe, ProxyVariablesAreReadAsGoReadsThem) {
  // The target stands in for the proxy: a proxied request reaches it with any host in the URL;
  // a direct one goes to a private address, which the probe refuses before connecting.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(target.port());
  const std::string proxyNoScheme = "127.0.0.1:" + std::to_string(target.port());
  static constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                          "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", proxy}}, true},
      {{{"http_proxy", proxy}}, true},
      {{{"http_proxy", proxyNoScheme}}, true},
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", "10.0.0.0/8"}}, false},
      {{{"http_proxy", proxy}, {"no_proxy", "10.255.255.1"}}, false},
      {{{"ALL_PROXY", proxy}}, false},
      {{{"all_proxy", proxy}}, false},
      {{{"HTTPS_PROXY", proxy}}, false},  // an http URL never takes the https proxy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front().first + std::string("=") + c.env.front().second);
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    target.resetCounters();
    ProbeResult r = get("http://10.255.255.1/ok", false, 200, 5);
    EXPECT_EQ(target.hits(), c.proxied ? 1 : 0);
    EXPECT_EQ(r.StatusCode != 0, c.proxied) << r.ErrorMessage;
  }
  for (const char* v : kVars) unsetenv(v);
}
