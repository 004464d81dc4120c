// The built binary in install mode, from the outside.
#include <gtest/gtest.h>

#include "support/security_headers.h"

#include "core/middleware.h"
#include "support/e2e_server.h"

using testsupport::E2EServer;
using testsupport::HttpConnection;
using testsupport::HttpResponse;

namespace {

void expectSecurityHeaders(const HttpResponse& r, bool hsts) {
  for (const auto& [k, v] : testsupport::kSecurityHeaders) EXPECT_EQ(r.header(k), v) << k;
  EXPECT_EQ(r.has("Strict-Transport-Security"), hsts);
}

// One raw request line, sent as is (no client-side path normalisation).
std::optional<HttpResponse> raw(int port, const std::string& target) {
  HttpConnection c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return c.read();
}

}  // namespace

TEST(InstallModeE2E, InstallCheckFileRoutesAndRestartPage) {
  E2EServer s;
  s.writeConfig(R"({"server":{"port":PORT},"admin":{"site_url":"https://example.test//"}})");
  s.writeFile("static/app.css", "body{}");
  ASSERT_TRUE(s.start()) << s.log();

  auto root = s.get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->header("Location"), "/install");
  expectSecurityHeaders(*root, false);
  auto https = s.get("/", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_TRUE(https);
  expectSecurityHeaders(*https, true);
  EXPECT_EQ(https->header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");

  auto api = s.get("/api/user/monitors");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(api->body, "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n");
  expectSecurityHeaders(*api, false);

  auto icon = s.get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->header("Content-Type"), "image/png");
  EXPECT_EQ(icon->header("Cache-Control"), "public, max-age=86400");
  ASSERT_EQ(icon->body.size(), 70u);
  EXPECT_EQ(icon->body.substr(1, 3), "PNG");
  auto iconHead = s.request("HEAD", "/favicon.ico");
  ASSERT_TRUE(iconHead);
  EXPECT_EQ(iconHead->header("Content-Length"), "70");

  auto robots = s.get("/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->status, 200);
  EXPECT_EQ(robots->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots->body,
            "# Tilvar\nUser-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\nDisallow: /user/\n"
            "Disallow: /install\nDisallow: /share/\n\nSitemap: https://example.test/sitemap.xml\n");
  auto robotsHead = s.request("HEAD", "/robots.txt");
  ASSERT_TRUE(robotsHead);
  EXPECT_EQ(robotsHead->header("Content-Length"), std::to_string(robots->body.size()));

  auto css = s.get("/static/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->header("Content-Type"), "text/css; charset=utf-8");

  // "/cache/" refuses what the install check lets through; the rest goes to /install.
  auto logo = s.get("/cache/logo/site_logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 403);
  EXPECT_EQ(logo->body, "forbidden\n");
  auto cacheOther = s.get("/cache/anything");
  ASSERT_TRUE(cacheOther);
  EXPECT_EQ(cacheOther->status, 302);

  // config.json is never served through the static route, however the path is spelt.
  for (std::string target : {"/static/../config.json", "/static/%2e%2e/config.json", "/static/..%2fconfig.json",
                             "/static/%2e%2e%2fconfig.json", "/static//../config.json"}) {
    auto r = raw(s.port(), target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body.find("server"), std::string::npos) << target;
    EXPECT_NE(r->status, 200) << target;
  }

  // Start lines.
  std::string log = s.log();
  EXPECT_NE(log.find("System is not installed, starting install mode (Free)"), std::string::npos) << log;
  EXPECT_NE(log.find("Tilvar 3.49.4 (Free) install mode → http://0.0.0.0:" + std::to_string(s.port()) + "/install"),
            std::string::npos)
      << log;

  // The lock appears while the process stays in install mode.
  s.makeDir("cache");
  s.writeFile("cache/install.lock", "Tilvar (tilvar) installed!\n");
  auto restart = s.get("/");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 503);
  EXPECT_EQ(restart->header("Cache-Control"), "no-store");
  EXPECT_EQ(restart->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(restart->body.find("<title>Restart Required</title>"), std::string::npos);
  EXPECT_NE(restart->body.find("<html lang=\"en\">"), std::string::npos);
  expectSecurityHeaders(*restart, false);
  auto zh = s.get("/", {{"Cookie", "tl_install_lang=zh"}});
  ASSERT_TRUE(zh);
  EXPECT_NE(zh->body.find("需要重启服务"), std::string::npos);
  EXPECT_NE(zh->body.find("<html lang=\"zh-CN\">"), std::string::npos);
  auto fr = s.get("/", {{"Cookie", "lang=fr"}});
  ASSERT_TRUE(fr);
  EXPECT_NE(fr->body.find("我知道了"), std::string::npos);
  auto other = s.get("/api/user/monitors");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found\n");
}

TEST(InstallModeE2E, RelativeConfigPathMakesItsFolderTheWorkingDirectory) {
  E2EServer s;
  s.writeFile("conf/config.json", "{\"server\":{\"port\":" + std::to_string(s.port()) + "}}");
  // Launched from the project folder with a relative path: root and cwd become conf/.
  ASSERT_TRUE(s.start({"conf/config.json"}, s.dir())) << s.log();
  s.makeDir("conf/cache");
  s.writeFile("conf/cache/install.lock", "x");
  auto r = s.get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);  // the lock under conf/ is the one that counts
}

TEST(InstallModeE2E, DatabasePortWrittenAsNumberKeepsTheConfiguredAddress) {
  E2EServer s;
  // Port 1 on loopback: the check for an existing deployment finds no server there at once.
  s.writeConfig(R"({"server":{"host":"127.0.0.1","port":PORT},)"
                R"("database":{"host":"127.0.0.1","port":1,"user":"u","database":"d"}})");
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(s.log().find("config not ready"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("install mode → http://127.0.0.1:" + std::to_string(s.port()) + "/install"),
            std::string::npos)
      << s.log();
  auto r = s.get("/robots.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(InstallModeE2E, LockWithBrokenConfigEndsTheProcess) {
  E2EServer s;
  s.writeFile("config.json", "{broken");
  s.writeFile("cache/install.lock", "x");
  EXPECT_FALSE(s.start());
  auto status = s.waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(s.log().find("加载配置失败 " + s.dir() + "/config.json: "), std::string::npos) << s.log();
}

TEST(InstallModeE2E, IdleKeepAliveConnectionsDoNotHoldUpANewRequest) {
  const int idle = 2000;
  if (testsupport::raiseFileLimit() < idle + 200) GTEST_SKIP() << "open-file limit too low";
  E2EServer s;
  // All from 127.0.0.1: the per-address cap is raised in config.json.
  s.writeConfig(R"({"server":{"host":"127.0.0.1","port":PORT,"max_connections_per_ip":2500}})");
  ASSERT_TRUE(s.start()) << s.log();
  std::vector<HttpConnection> conns;
  conns.reserve(idle);
  for (int i = 0; i < idle; ++i) {
    conns.emplace_back(s.port());
    ASSERT_TRUE(conns.back().connected()) << i;
    if (i % 2 == 0) {
      auto r = conns.back().request("GET", "/robots.txt");
      ASSERT_TRUE(r) << i;
    }
  }
  // A server that gave idle connections a thread each would hold this request until they
  // time out (30 s for a first head, 120 s idle), far past the client's own 10 s read limit.
  auto r = s.get("/favicon.ico");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}
