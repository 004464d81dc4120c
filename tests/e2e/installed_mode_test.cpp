// The built binary in installed mode against the test MariaDB, from the outside.
#include <gtest/gtest.h>

#include "support/security_headers.h"

#include <filesystem>
#include <functional>

#include "core/middleware.h"
#include "support/installed_site.h"

using testsupport::HttpConnection;
using testsupport::HttpResponse;

namespace {

// Drives the built server in installed mode over HTTP and compares status codes, headers, cookies,
// page text and log lines with what a visitor or administrator should see. Each test creates its
// own site, so state left by one cannot reach another. Whatever must be there at start-up (config,
// scripts, users) is put in place before server.start(), while files changed after it test what
// the running process notices by itself. Responses are optional values, so a test asserts that one
// arrived before reading it.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The last wq_locale cookie set (the one a browser keeps), "" when none.
std::string localeCookie(const HttpResponse& r) {
  // The loop runs to the end without a break, so a later wq_locale header replaces an earlier one.
  // The full header value is returned, attributes included, which is why callers compare either
  // the whole string or only its start.
  std::string last;
  for (const auto& v : r.headerValues("Set-Cookie"))
    if (v.starts_with("wq_locale=")) last = v;
  return last;
}

void expectSecurityHeaders(const HttpResponse& r) {
  // Values must match exactly, not just be present. A mismatch does not stop the loop, so one run
  // reports each wrong header, labelled with its name.
  for (const auto& [k, v] : testsupport::kSecurityHeaders) EXPECT_EQ(r.header(k), v) << k;
}

std::optional<HttpResponse> raw(int port, const std::string& target) {
  // The request line is put together by hand so that a target such as "//evil.example/x" goes out
  // byte for byte. Nothing is escaped here, so the caller must pass a target that is already
  // encoded.
  HttpConnection c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
  return c.read();
}

}  // namespace

TEST(InstalledModeE2E, StartsServesAndStopsCleanly) {
  TILVAR_INSTALLED_SITE(site, "{}");
  // Left over before the start on purpose: the check further down expects start-up to have removed
  // it.
  site->server.writeFile("cache/need_restart", "1");
  // If start-up ran this script, it would create tl_first. The table count below relies on that
  // name to prove the script was only recorded.
  site->server.writeFile("migrations/0001_first.mysql.sql", "CREATE TABLE __PREFIX__first (id INT);");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // One snapshot of the log serves the checks below, so the positions compared for worker and
  // listener come from the same text.
  std::string log = site->server.log();
  EXPECT_TRUE(contains(log, "Tilvar 3.49.4 (Free) 监听 http://0.0.0.0:" + std::to_string(site->server.port())))
      << log;
  // Existing database, first start: the scripts present are recorded, none is run.
  EXPECT_TRUE(contains(log, "[schema] baseline stamped to 1 (1 files)")) << log;
  // The worker runs before the listener opens.
  auto worker = log.find("[worker] monitor worker");
  ASSERT_NE(worker, std::string::npos) << log;
  // A missing listen line would make find return npos, the largest value, and this comparison
  // would still hold. The check of the full start line above is what rules that out.
  EXPECT_LT(worker, log.find(" 监听 http://")) << log;
  EXPECT_FALSE(site->server.exists("cache/need_restart"));
  // COUNT(*) gives one row even when nothing matches, so an absent table shows up as the value 0
  // and not as an empty result.
  auto tables = site->database->db().GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'tl_first'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(platform::db::toInt64(*tables), 0);

  auto home = site->server.get("/", {{"Accept", "text/html"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(home->body, "<html lang=\"en\"")) << home->body.substr(0, 200);
  expectSecurityHeaders(*home);
  EXPECT_EQ(localeCookie(*home), "");  // switching is off
  // HEAD must reach the same page as GET and give the same status, but send no body.
  auto head = site->server.request("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  auto post = site->server.request("POST", "/");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "Method Not Allowed\n");

  // SIGTERM stops the worker and ends the process with status 0.
  site->server.stop();
  // An empty result means no exit status was obtained, so it is asserted before the status is
  // read.
  auto status = site->server.waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << site->server.log();
}

TEST(InstalledModeE2E, ThemedNotFoundAndCatchAll) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // One request and the kind of 404 expected. The status, content type and named path are the same
  // for each row; only the locale cookie tells the two kinds apart.
  struct Case {
    const char* method;
    const char* target;
    const char* accept;
    bool themed;  // the page built outside the locale layer: no wq_locale cookie
  };
  const Case cases[] = {
      {"GET", "/nowhere", "text/html", true},
      {"GET", "/a/b", "*/*", true},
      {"GET", "/nowhere", "", true},
      {"DELETE", "/pricing", "text/html", false},  // no route for the method: the catch-all, kept as it is
      {"GET", "/nowhere", "application/json", false},
      {"GET", "/api/nowhere", "text/html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " Accept: " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*c.accept) headers.emplace_back("Accept", c.accept);
    auto r = site->server.request(c.method, c.target, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // Even a client asking for JSON, or a path under /api/, gets the HTML page here.
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    // The closing "<" pins the end of the path: for "/a/b" a page naming "/a/bc" would not match.
    EXPECT_TRUE(contains(r->body, "class=\"error-path\">" + std::string(c.target) + "<")) << r->body;
    // Both sides are booleans. GET /nowhere with text/html has themed true and must set no cookie,
    // while DELETE /pricing has themed false and must set one.
    EXPECT_EQ(localeCookie(*r).empty(), c.themed) << localeCookie(*r);
    expectSecurityHeaders(*r);
  }
  // The themed page is shown in the site's default language whatever the visitor chose.
  auto zh = site->server.get("/nowhere", {{"Accept", "text/html"}, {"Cookie", "wq_locale=zh-cn"}});
  ASSERT_TRUE(zh);
  EXPECT_TRUE(contains(zh->body, "<html lang=\"en\"")) << zh->body.substr(0, 200);
  // Paths under /user/ that no page takes lead a visitor to sign-in first.
  auto userBack = site->server.get("/user/nowhere", {{"Accept", "text/html"}});
  ASSERT_TRUE(userBack);
  EXPECT_EQ(userBack->status, 302);
  // The return address is the monitors page, not the unknown path that was asked for, and its
  // slashes are percent-encoded because it travels as a query value.
  EXPECT_EQ(userBack->header("Location"), "/login?redirect=%2Fuser%2Fmonitors");
}

TEST(InstalledModeE2E, LocaleRedirectCookieAndSwitch) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // The locale parameter is taken out of the address and kept in the cookie, while page=2 survives
  // the redirect. Without the removal the redirect would lead to itself again.
  auto r = site->server.get("/user/monitors?page=2&wq_locale=en");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/user/monitors?page=2");
  // Max-Age is one year in seconds: 365 * 24 * 3600 = 31536000.
  EXPECT_EQ(localeCookie(*r), "wq_locale=en; Path=/; Max-Age=31536000; SameSite=Lax");

  // The address never leaves the site, and other query values keep their encoding.
  auto evil = raw(site->server.port(), "//evil.example/x?lang=zh-cn&q=a+b%26c");
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->status, 302);
  // The two leading slashes become one, because browsers read a Location starting with "//" as
  // another host. The lang parameter is dropped like wq_locale, and q keeps "+" and "%26" exactly
  // as sent; a decoded "&" would split the value in two.
  EXPECT_EQ(evil->header("Location"), "/evil.example/x?q=a+b%26c");

  // A locale that is not loaded only refreshes the cookie with the resolved one.
  auto unknown = site->server.get("/?wq_locale=fr", {{"Cookie", "wq_locale=zh-cn"}});
  ASSERT_TRUE(unknown);
  // No redirect for "fr": the page is served at once in zh-cn, the locale the visitor's cookie
  // already held.
  EXPECT_EQ(unknown->status, 200);
  EXPECT_TRUE(localeCookie(*unknown).starts_with("wq_locale=zh-cn;")) << localeCookie(*unknown);
  EXPECT_TRUE(contains(unknown->body, "<html lang=\"zh-CN\"")) << unknown->body.substr(0, 200);

  // A POST naming a locale is served in it without a redirect.
  auto post = site->server.request("POST", "/api/locale/switch?wq_locale=en",
                                   {{"Cookie", "wq_locale=zh-cn"}, {"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(post);
  // The form body is empty, so the switch itself is refused with 400. The cookie named by the
  // query is set all the same, and it replaces the visitor's earlier zh-cn.
  EXPECT_EQ(post->status, 400);
  EXPECT_TRUE(contains(post->body, "\"success\":false"));
  EXPECT_EQ(localeCookie(*post), "wq_locale=en; Path=/; Max-Age=31536000; SameSite=Lax");

  auto sw = site->server.request("POST", "/api/locale/switch",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}}, "locale=zh");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->status, 200);
  EXPECT_EQ(sw->header("Content-Type"), "application/json; charset=utf-8");
  // The short form "zh" is resolved to the loaded locale "zh-cn", and both the answer and the
  // cookie carry the resolved name.
  EXPECT_EQ(sw->body, "{\"data\":{\"locale\":\"zh-cn\"},\"success\":true}\n");
  EXPECT_TRUE(localeCookie(*sw).starts_with("wq_locale=zh-cn;")) << localeCookie(*sw);
  // The query and the body both name a locale: one cookie, the body's choice.
  auto both = site->server.request("POST", "/api/locale/switch?wq_locale=zh-cn",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "locale=zh");
  ASSERT_TRUE(both);
  auto cookies = both->headerValues("Set-Cookie");
  // The complete list is counted here because localeCookie returns only the last match and would
  // hide a second cookie.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("wq_locale=zh-cn;")) << cookies[0];

  auto bad = site->server.request("POST", "/api/locale/switch",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}}, "locale=fr");
  ASSERT_TRUE(bad);
  // An unknown locale in the switch form is an error, unlike the same "fr" in a page's query,
  // which is passed over.
  EXPECT_EQ(bad->status, 400);
  auto get = site->server.get("/api/locale/switch?locale=en", {{"Accept", "application/json"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);  // the route admits POST only
}

// Pages remember the language folder between requests; a pack copied in or taken away while
// the server runs still shows on the next page, with its flag.
TEST(InstalledModeE2E, LanguagePackAddedOrRemovedWhileRunning) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // Fetches a page and returns its body. It uses EXPECT because the ASSERT macros return without a
  // value and cannot stand in a function that returns a string. With no response the test is
  // already marked failed and the body is empty.
  auto offered = [&](const std::string& target) {
    auto r = site->server.get(target, {{"Accept", "text/html"}});
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  };
  // Both an ordinary page and the themed 404 are checked, since the latter is built outside the
  // locale layer. These first requests also come before the folder changes, so the later ones test
  // refreshed and not first-time knowledge of it.
  for (const char* target : {"/", "/nowhere"}) {
    EXPECT_TRUE(contains(offered(target), "hreflang=\"zh-cn\"")) << target;
    EXPECT_FALSE(contains(offered(target), "hreflang=\"fr\"")) << target;
  }

  // An empty JSON object is enough for the language to be offered; it needs no translated texts.
  // The flag is written before the next page request too, so that page can already refer to it.
  site->server.writeFile("language/fr/common.json", "{}");
  site->server.writeFile("language/fr/fr.svg", "<svg/>");
  for (const char* target : {"/", "/nowhere"}) {
    std::string body = offered(target);
    EXPECT_TRUE(contains(body, "hreflang=\"fr\"")) << target;
    EXPECT_TRUE(contains(body, "src=\"/language/fr/fr.svg\"")) << target;
  }
  auto flag = site->server.get("/language/fr/fr.svg");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->status, 200);

  // The whole folder goes, texts and flag together, so both the language link and the flag's own
  // address must stop working.
  std::filesystem::remove_all(std::filesystem::path(site->server.dir()) / "language" / "fr");
  for (const char* target : {"/", "/nowhere"}) {
    std::string body = offered(target);
    EXPECT_FALSE(contains(body, "hreflang=\"fr\"")) << target;
    // The shipped language must still be offered, which shows that only the removed pack was
    // dropped.
    EXPECT_TRUE(contains(body, "hreflang=\"zh-cn\"")) << target;
  }
  flag = site->server.get("/language/fr/fr.svg");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->status, 404);
}

TEST(InstalledModeE2E, LocaleSwitchingOff) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // With switching off the parameter has no effect at all: no redirect, no cookie, and the page
  // stays in English.
  auto r = site->server.get("/?wq_locale=zh-cn");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(localeCookie(*r), "");
  EXPECT_TRUE(contains(r->body, "<html lang=\"en\""));
  auto sw = site->server.request("POST", "/api/locale/switch",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}}, "locale=zh");
  ASSERT_TRUE(sw);
  // The same form is answered with 200 when switching is on, so 403 here stems from the setting
  // and not from the locale.
  EXPECT_EQ(sw->status, 403);
  EXPECT_TRUE(contains(sw->body, "\"success\":false"));
  EXPECT_EQ(localeCookie(*sw), "");
}

TEST(InstalledModeE2E, SchemaEndpointsBehindTheAdminGuard) {
  TILVAR_INSTALLED_SITE(site, "{}");
  // The second argument decides the outcome below: the user added with 1 passes the admin guard,
  // the one added with 2 is refused.
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  // Both users must exist before the server is asked, or the 403 and 200 below would say nothing
  // about the guard.
  ASSERT_NE(admin.id, 0);
  ASSERT_NE(user.id, 0);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // No cookie gives 401, and a signed-in user without admin rights gives 403. Both checks run
  // before any script exists.
  auto anon = site->server.get("/admin/schema-status");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  EXPECT_EQ(anon->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(contains(anon->body, "\"success\":false"));
  auto forbidden = site->server.get("/admin/schema-status", {{"Cookie", user.cookie}});
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);
  auto migrateAnon = site->server.request("POST", "/admin/schema-migrate");
  ASSERT_TRUE(migrateAnon);
  EXPECT_EQ(migrateAnon->status, 401);

  auto ok = site->server.get("/admin/schema-status", {{"Cookie", admin.cookie}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // With no scripts to apply, current and target versions are both 0, and the two lists are null,
  // not empty arrays. The comparison covers the whole body, so a new field or another key order
  // fails it.
  EXPECT_EQ(ok->body,
            "{\"data\":{\"schema\":{\"schema_current\":0,\"schema_target\":0,\"pending\":null,\"applied\":null}},"
            "\"message\":\"\",\"success\":true}\n");

  // A script added after start stays pending until an administrator applies it.
  site->server.writeFile("migrations/0001_add.mysql.sql", "-- a table\nCREATE TABLE __PREFIX__added (id INT);");
  auto pending = site->server.get("/admin/schema-status", {{"Cookie", admin.cookie}});
  ASSERT_TRUE(pending);
  // The file name supplies the fields: 0001_add.mysql.sql gives version 1, name "add" and dialect
  // "mysql".
  EXPECT_TRUE(contains(pending->body,
                       "\"pending\":[{\"version\":1,\"name\":\"add\",\"dialect\":\"mysql\","
                       "\"filename\":\"0001_add.mysql.sql\"}]"))
      << pending->body;
  auto applied = site->server.request("POST", "/admin/schema-migrate", {{"Cookie", admin.cookie}});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 200) << applied->body;
  // Applying the one pending script lists version 1 as applied and moves schema_current from 0 to
  // 1.
  EXPECT_TRUE(contains(applied->body, "\"applied\":[1]")) << applied->body;
  EXPECT_TRUE(contains(applied->body, "\"schema_current\":1")) << applied->body;
  EXPECT_TRUE(contains(site->server.log(), "[schema] applied 0001_add")) << site->server.log();
}

TEST(InstalledModeE2E, LockRemovedWhileRunning) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // The lock is deleted only after a successful start, so the answers below depend on the running
  // process noticing that it is gone.
  std::filesystem::remove(site->server.dir() + "/cache/install.lock");
  // No cookie is sent, so 503 in place of a sign-in error shows that the installation check comes
  // first. API paths get a JSON message, pages a redirect to /install, and robots.txt is still
  // served.
  auto api = site->server.get("/api/user/monitors");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->body, "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n");
  auto page = site->server.get("/user");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->header("Location"), "/install");
  auto robots = site->server.get("/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->status, 200);
}

TEST(InstalledModeE2E, FailingStepsEndStartUpOrOnlyWarn) {
  // Fatal steps: the process ends with status 1 and the step's message.
  testsupport::ClosedPort noDatabase;  // refuses connections for the whole test
  // A way to break a site before it starts, and the log text that must name the failed step.
  struct Fatal {
    const char* name;
    std::function<void(testsupport::InstalledSite&)> breakIt;
    const char* message;
  };
  const Fatal fatals[] = {
      {"language packs", [](auto& s) { std::filesystem::remove_all(s.server.dir() + "/language"); },
       "加载语言包失败: "},
      {"database",
       [&](auto& s) {
         // Changing config alters only the value in memory, so writeConfig must follow for the
         // server to read the unused port.
         s.config["database"]["port"] = std::to_string(noDatabase.port());
         s.writeConfig();
       },
       "数据库初始化失败: "},
      {"templates", [](auto& s) { std::filesystem::remove(s.server.dir() + "/template/default/public/home.html"); },
       "模板加载失败: "},
  };
  for (const auto& f : fatals) {
    SCOPED_TRACE(f.name);
    // A new site for each case, so that one breakage cannot cause the next failure.
    TILVAR_INSTALLED_SITE(site, "{}");
    f.breakIt(*site);
    // start must report failure within ten seconds. waitExit then shows that the process has
    // really ended and is not merely slow to answer.
    EXPECT_FALSE(site->server.start(std::vector<std::string>{}, {}, std::chrono::seconds(10)));
    auto status = site->server.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The expected text stops after the colon, leaving the detail that follows free to vary.
    EXPECT_TRUE(contains(site->server.log(), f.message)) << site->server.log();
  }

  // A migrations folder that cannot be listed only warns; the site serves.
  TILVAR_INSTALLED_SITE(site, "{}");
  // A regular file takes the place of the folder, so listing it fails while the path itself
  // exists.
  site->server.writeFile("migrations", "not a folder");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  EXPECT_TRUE(contains(site->server.log(), "warn: schema migrations ready: ")) << site->server.log();
  auto home = site->server.get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
}
