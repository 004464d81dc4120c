/*
 * Runs the HTTP middlewares one at a time around small handlers and looks at what reaches the
 * recorder. Covered are the security headers, the gate that sends visitors to the installer until
 * the lock exists, and the replacement of 404 answers. Two helpers are tested directly: one
 * removes locale parameters from an address, the other decides whether a request is for a page. A
 * status of 200 often just means that the handler was reached, since the recorder reports it when
 * none was set.
 */
#include "core/middleware.h"

#include <gtest/gtest.h>

#include "support/security_headers.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/install_lock.h"
#include "platform/http/request.h"

using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;

namespace {
// Runs the test in a fresh working directory (the lock is looked up relative to it).
struct TempCwd {
  // Filled in before the constructor body runs, so it still holds the directory from before the
  // change.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  TempCwd() {
    // mkdtemp writes the final name over the X characters, so this has to be an array of its own
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tilvar-mw-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
  }
  ~TempCwd() {
    // Leave first, then delete: later tests need a working directory that exists.
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

platform::http::Handler inner = [](Request&, ResponseWriter& w) {
  w.header().set("X-Frame-Options", "DENY");  // an inner layer may replace a fixed header
  w.write("inner");
};
}  // namespace

TEST(Middleware, SecurityHeadersOnEveryAnswerAndHSTSOnlyForHTTPS) {
  auto h = core::SecurityHeaders([](Request&, ResponseWriter& w) { platform::http::error(w, "nope", 404); });
  // nullptr sends no header at all. Case is ignored, but blanks are not trimmed, so " https" does
  // not count as HTTPS.
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"http", false}, {"HTTPS", true}, {"https", true},
                                                {" https", false}};
  for (const auto& [proto, hsts] : cases) {
    Request r = Request::make("GET", "/x");
    if (proto) r.header.set("X-Forwarded-Proto", proto);
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(w.code(), 404);
    for (const auto& [k, v] : testsupport::kSecurityHeaders) EXPECT_EQ(w.result().get(k), v) << k;
    EXPECT_EQ(w.result().has("Strict-Transport-Security"), hsts) << (proto ? proto : "none");
  }
  // The loop above would not notice a header that is set but missing from the expected list;
  // comparing the sizes does.
  EXPECT_EQ(core::securityHeaderSet().entries().size(), testsupport::kSecurityHeaders.size());

  Request r = Request::make("GET", "/");
  ResponseRecorder w;
  core::SecurityHeaders(inner)(r, w);
  EXPECT_EQ(w.result().get("X-Frame-Options"), "DENY");
}

TEST(Middleware, InstallCheckWithoutAndWithTheLock) {
  TempCwd cwd;
  auto h = core::installCheckMiddleware(inner);
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  // API calls get 503 with JSON, pages a redirect, and what the installer needs passes.
  // "/installer" passes because /install is compared as a plain prefix, while /cache/x is outside
  // /cache/logo/ and is redirected.
  const Case without[] = {
      {"/api/user/monitors", 503, nullptr}, {"/user", 302, "/install"},   {"/", 302, "/install"},
      {"/robots.txt", 200, nullptr},        {"/static/x.css", 200, nullptr}, {"/install/anything", 200, nullptr},
      {"/installer", 200, nullptr},         {"/api/install/check", 200, nullptr}, {"/cache/logo/a.png", 200, nullptr},
      {"/cache/x", 302, "/install"},        {"/favicon.ico", 200, nullptr}, {"/sitemap.xml", 200, nullptr},
  };
  for (const auto& c : without) {
    SCOPED_TRACE(c.target);
    Request r = Request::make("GET", c.target);
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(w.code(), c.status);
    if (c.location) {
      EXPECT_EQ(w.result().get("Location"), c.location);
    }
    if (c.status == 503) {
      EXPECT_EQ(w.body(), "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n");
      EXPECT_EQ(w.result().get("Content-Type"), "application/json; charset=utf-8");
    }
  }

  // A directory named install.lock counts, and the test is made on every request.
  EXPECT_FALSE(core::IsInstalled());
  std::filesystem::create_directories("cache/install.lock");
  EXPECT_TRUE(core::IsInstalled());
  Request r = Request::make("GET", "/api/user/monitors");
  ResponseRecorder w;
  h(r, w);
  EXPECT_EQ(w.body(), "inner");
}

TEST(Middleware, StripLocaleQueryURLStaysOnTheSite) {
  // Each lang and wq_locale is removed, repeats included, and the remaining parameters are sorted
  // by name: b=2&a=1 becomes a=1&b=2. Escapes in the path stay as sent. Two leading slashes shrink
  // to one, because a browser would read the rest as another host. An empty result says there was
  // nothing to remove.
  const std::pair<const char*, const char*> cases[] = {
      {"/user/monitors?page=2&wq_locale=en", "/user/monitors?page=2"},
      {"/?lang=zh&wq_locale=en&lang=x", "/"},
      {"/x?b=2&a=1&wq_locale=en", "/x?a=1&b=2"},
      {"/a%20b?q=x+y%26z&lang=en", "/a%20b?q=x+y%26z"},
      {"//evil.example/p?wq_locale=en", "/evil.example/p"},
      {"/%5Cevil.example?wq_locale=en", "/%5Cevil.example"},
      {"/x?page=2", ""},
  };
  for (const auto& [target, want] : cases) {
    Request r = Request::make("GET", target);
    EXPECT_EQ(core::stripLocaleQueryURL(r), want) << target;
  }
}

TEST(Middleware, IsHTMLRequest) {
  struct Case {
    const char* method;
    const char* path;
    const char* accept;
    bool want;
  };
  const Case cases[] = {
      {"GET", "/x", "", true},
      {"HEAD", "/x", "text/html,application/xhtml+xml", true},
      {"GET", "/x", "*/*", true},
      {"GET", "/x", "application/json", false},
      {"get", "/x", "", false},
      {"POST", "/x", "text/html", false},
      {"GET", "/api/x", "text/html", false},
      {"GET", "/static/x", "text/html", false},
      {"GET", "/assets/x", "", false},
      {"GET", "/language/x", "", false},
      {"GET", "/apix", "", true},
  };
  for (const auto& c : cases) {
    Request r = Request::make(c.method, c.path);
    if (*c.accept) r.header.set("Accept", c.accept);
    EXPECT_EQ(core::isHTMLRequest(r), c.want) << c.method << " " << c.path << " " << c.accept;
  }
}

TEST(Middleware, NotFoundKeepsAnswersThatAreNotHTMLPageRequests) {
  // The handler sets a header, a status and a body of its own, so a loss of any of the three on
  // the way through would show.
  auto h = core::NotFoundMiddleware([](Request&, ResponseWriter& w) {
    w.header().set("X-Own", "1");
    platform::http::error(w, "gone", 404);
  });
  for (const char* method : {"POST", "DELETE"}) {
    Request r = Request::make(method, "/x");
    ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "gone\n");
    EXPECT_EQ(w.result().get("X-Own"), "1");
  }
  // Other statuses pass untouched, also for page requests.
  auto ok = core::NotFoundMiddleware([](Request&, ResponseWriter& w) {
    w.writeHeader(302);
    w.write("moved");
  });
  Request r = Request::make("GET", "/x");
  ResponseRecorder w;
  ok(r, w);
  EXPECT_EQ(w.code(), 302);
  EXPECT_EQ(w.body(), "moved");
}
