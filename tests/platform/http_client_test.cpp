// The shared outbound client against local targets: limits, schemes, redirects, the
// connect-time address check, the proxy variables and downloads into a file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/http/client.h"
#include "support/mini_http.h"
#include "support/temp_dir.h"
#include "support/test_target.h"

namespace {

using platform::http::ClientRequest;
using platform::http::fetch;
using namespace std::chrono_literals;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(HttpClient, LimitsSchemesRedirectsAndAddressCheck) {
  testsupport::TestTarget target;
  // A second server on the same loopback address but another port, the goal of the redirects that
  // leave the allowed port.
  testsupport::MiniHttpServer other([](const testsupport::MiniRequest&) { return testsupport::MiniReply{200, {}, "x"}; });
  const int port = target.port();

  // One request and its outcome: a non-zero status means fetch must succeed with it, otherwise
  // error must occur in the message.
  struct Case {
    std::string name;
    std::string path;
    std::chrono::milliseconds timeout = 5000ms;
    std::size_t cap = 1 << 20;
    int redirects = 0;
    bool check = false;
    bool allow = true;   // allowance for the target's own host and port
    int status = 0;      // expected status, 0 when an error is expected
    std::string error;   // part of the expected error text
  };
  const std::string toOther = "/redirect-to?url=" + other.url("/");
  // The cap is inclusive: 1000 bytes pass a cap of 1000 and 1001 fail. With redirects at 0 the 302
  // itself is the result, but running out of a positive limit is an error. The allowance covers
  // one host and port and is checked again after a redirect, so the other server is refused
  // although the first request was allowed.
  std::vector<Case> cases = {
      {"plain", "/ok", 5000ms, 1 << 20, 0, false, true, 200, ""},
      {"time-out", "/delay/3000", 300ms, 1 << 20, 0, false, true, 0, "timeout"},
      {"body at the cap", "/big/1000", 5000ms, 1000, 0, false, true, 200, ""},
      {"body over the cap", "/big/1001", 5000ms, 1000, 0, false, true, 0, "exceeds 1000 bytes"},
      {"redirect returned as it is", "/redirect/1", 5000ms, 1 << 20, 0, false, true, 302, ""},
      {"redirects followed", "/redirect/3", 5000ms, 1 << 20, 5, false, true, 200, ""},
      {"too many redirects", "/redirect/5", 5000ms, 1 << 20, 2, false, true, 0, "stopped after 2 redirects"},
      {"redirect to ftp", "/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2Ffile", 5000ms, 1 << 20, 5, false, true, 0, "ftp"},
      {"check: allowed host and port", "/ok", 5000ms, 1 << 20, 0, true, true, 200, ""},
      {"check: loopback refused", "/ok", 5000ms, 1 << 20, 0, true, false, 0, "private or local address not allowed"},
      {"check: redirect to another local port", toOther, 5000ms, 1 << 20, 5, true, true, 0,
       "dial 127.0.0.1: private or local address not allowed"},
      {"no check: redirect to another local port", toOther, 5000ms, 1 << 20, 5, false, true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest q;
    q.url = target.url(c.path);
    q.timeout = c.timeout;
    q.maxBodyBytes = c.cap;
    q.maxRedirects = c.redirects;
    q.checkAddress = c.check;
    if (c.allow) {
      q.allowHost = "127.0.0.1";
      q.allowPort = port;
    }
    auto r = fetch(q);
    if (c.status != 0) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->status, c.status);
    } else {
      // The message is only evaluated when the assertion fails, so status is read only when r
      // holds a response.
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_TRUE(contains(r.error().what(), c.error)) << r.error().what();
      // The prefix names the URL first asked for, even when a later redirect is what failed.
      EXPECT_TRUE(r.error().what().starts_with("Get \"" + q.url + "\": ")) << r.error().what();
    }
  }
}

TEST(HttpClient, PostBodyHeadersAndNoFollowOnTemporaryRedirect) {
  // The default reply echoes the body and returns X-Test as X-Seen, so the client's response shows
  // what reached the server.
  testsupport::MiniHttpServer s([](const testsupport::MiniRequest& r) {
    if (r.path == "/moved") return testsupport::MiniReply{307, {{"Location", "/elsewhere"}}, ""};
    return testsupport::MiniReply{200, {{"X-Seen", r.header("x-test")}}, r.body};
  });
  ClientRequest q;
  q.method = "POST";
  q.url = s.url("/echo");
  q.headers = {{"X-Test", "yes"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  q.body = "a=1&b=2";
  q.timeout = 5s;
  q.maxBodyBytes = 1024;
  auto r = fetch(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "a=1&b=2");
  EXPECT_EQ(r->headers.get("X-Seen"), "yes");

  q.url = s.url("/moved");
  r = fetch(q);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 307);
  // One POST to /echo and one to /moved make two; a client that followed the 307 would repeat the
  // POST at /elsewhere and make three.
  int posts = 0;
  for (const auto& req : s.requests()) posts += req.method == "POST";
  EXPECT_EQ(posts, 2);  // the redirect was not followed
}

TEST(HttpClient, ProxyVariableIsHonouredAlsoWithTheAddressCheck) {
  testsupport::MiniHttpServer proxy([](const testsupport::MiniRequest& r) {
    return testsupport::MiniReply{200, {}, "via proxy: " + r.target};
  });
  // Copied into a string because setenv may invalidate the pointer getenv returned. An empty value
  // is treated like an unset one.
  std::string old = std::getenv("http_proxy") ? std::getenv("http_proxy") : "";
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ClientRequest q;
  // Names under .invalid never resolve, so an answer can only have come through the proxy.
  q.url = "http://service.example.invalid/path?x=1";
  q.timeout = 5s;
  q.maxBodyBytes = 1024;
  q.checkAddress = true;  // the proxy's own address passes, as the probe's does
  auto r = fetch(q);
  // Restored before the first ASSERT, which would leave the test early and keep the proxy set for
  // later tests in this process.
  if (old.empty()) ::unsetenv("http_proxy"); else ::setenv("http_proxy", old.c_str(), 1);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "via proxy: http://service.example.invalid/path?x=1");
}

// A file server that knows ranges unless told otherwise.
struct Files {
  std::string content;
  std::atomic<int> mode{0};  // 0 ranges, 1 ignores ranges, 2 answers 416, 3 drops after 10 bytes
  // Declared last, so it is destroyed first, while the content and mode its handler reads still
  // exist. The handler holds this, so a Files object must stay where it was built.
  testsupport::MiniHttpServer server{[this](const testsupport::MiniRequest& r) {
    std::string range = r.header("range");
    if (mode == 2 && !range.empty()) return testsupport::MiniReply{416, {}, ""};
    if (mode == 3) {
      testsupport::MiniReply rep{200, {}, content};
      rep.dropAfter = 10;
      return rep;
    }
    if (mode == 0 && range.starts_with("bytes=")) {
      // stoul stops at the dash: "1200-" gives 1200, and for 5000 bytes the reply says "bytes
      // 1200-4999/5000". An offset beyond the content would make substr throw.
      std::size_t from = std::stoul(range.substr(6));
      return testsupport::MiniReply{206,
                                    {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                           std::to_string(content.size() - 1) + "/" +
                                                           std::to_string(content.size())}},
                                    content.substr(from)};
    }
    return testsupport::MiniReply{200, {}, content};
  }};
};

// Reads in binary mode for a byte-for-byte comparison; a file that cannot be opened reads as
// empty.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The steps share one file and build on each other: each download starts from what the previous
// step left on disk, so their order matters.
TEST(HttpClient, DownloadsResumeRestartAndKeepPartialBytes) {
  testsupport::TempDir dir;
  Files files;
  // A repeating alphabet shows misplaced bytes: offset 1200 falls on 'e', so data written from the
  // wrong position does not match.
  for (int i = 0; i < 5000; ++i) files.content += static_cast<char>('a' + i % 26);
  const std::string path = dir.path().string() + "/pkg.zip.part";
  ClientRequest q;
  q.url = files.server.url("/pkg.zip");
  q.timeout = 10s;

  // A whole file, with progress reports that end at the full size.
  int64_t lastReport = -1, reportedLength = 0;
  auto r = platform::http::download(q, path, 0, [&](int64_t size, int64_t len) {
    lastReport = size;
    reportedLength = len;
  });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(readFile(path), files.content);
  EXPECT_EQ(lastReport, 5000);
  EXPECT_EQ(reportedLength, 5000);

  // Resume: the bytes behind the offset are replaced by the server's.
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Leaves 1224 bytes, 24 more than the offset. The resumed download must write its 3800 bytes
    // from 1200 on, over the garbage and not after it.
    f << files.content.substr(0, 1200) << "garbage-after-the-offset";
  }
  r = platform::http::download(q, path, 1200);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 206);
  EXPECT_FALSE(r->rangeIgnored);
  EXPECT_EQ(r->fileSize, 5000);
  EXPECT_EQ(readFile(path), files.content);
  EXPECT_EQ(files.server.requests().back().header("range"), "bytes=1200-");

  // A server that ignores the range: the file is rewritten from the first byte.
  files.mode = 1;
  // The reply holds all 5000 bytes; written behind the offset they would make a file of 6200.
  r = platform::http::download(q, path, 1200);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->rangeIgnored);
  EXPECT_EQ(readFile(path), files.content);

  // 416: returned as it is, the file untouched.
  files.mode = 2;
  // The offset equals the file's size, as when a complete file is resumed.
  r = platform::http::download(q, path, 5000);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 416);
  EXPECT_EQ(readFile(path), files.content);

  // A connection dropped mid-body: an error, the bytes so far stay for the next resume.
  files.mode = 3;
  // Offset 0 discards the 5000 bytes already there, so just the 10 received ones remain.
  r = platform::http::download(q, path, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(readFile(path), files.content.substr(0, 10));

  // Cancel from the progress report.
  files.mode = 0;
  std::atomic<bool> cancel{false};
  q.cancel = &cancel;
  // Waiting for a size above 0 sets the flag once bytes have arrived, so the transfer is stopped
  // while under way.
  r = platform::http::download(q, path, 0, [&](int64_t size, int64_t) {
    if (size > 0) cancel = true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().what(), "canceled")) << r.error().what();
}

}  // namespace
