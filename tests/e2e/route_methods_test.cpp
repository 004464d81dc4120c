// Methods against the installed site's route table, from the outside: a method that a path
// has no pattern for reaches the catch-all (the themed 404), HEAD reaches the GET routes, and
// the few endpoints that refuse other methods themselves answer 405.
#include <gtest/gtest.h>

#include <fstream>

#include "support/installed_site.h"

using testsupport::InstalledSite;

namespace {

// Sends many method and path pairs to a running site and checks which layer answers: the
// catch-all, the sign-in guard, the handler or its own refusal. The first test is a table whose
// Body value selects the checks made on each response. The second sends broken JSON to several
// endpoints and compares the message with the text in the shipped language files, so wording can
// change there without touching the test. Users and the runtime settings are prepared before the
// server starts.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Parsing is told not to throw, so a missing or broken file gives a value that is not an object,
// and the result is "". Callers must check for that before comparing, as the loop below does.
std::string packText(const std::string& locale, const std::string& file, const std::string& key) {
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/site/language/" + locale + "/" + file);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains(key) ? j[key].get<std::string>() : "";
}

enum class Body {
  Themed404,  // the site's not-found page naming the path
  Plain,      // a plain-text answer, exactly `text`
  Json,       // a JSON envelope
  Html,       // a page
  Login,      // a redirect to sign-in
  None,       // HEAD: no body
};

}  // namespace

TEST(RouteMethodsE2E, MethodAndPathToAnswer) {
  TILVAR_INSTALLED_SITE(site, "{}");
  // The monitor worker is switched off through the runtime settings, since this test is only about
  // routing.
  site->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // One request and its expected answer. asAdmin decides whether a session cookie is sent, and
  // text is read only for Plain rows, so the others leave it empty.
  struct Case {
    const char* method;
    const char* path;
    bool asAdmin;
    int status;
    Body body;
    const char* text = "";
  };
  // Rows without a session show which check comes first. DELETE on /admin/settings/system gives
  // 404 to a visitor, while GET on the same path gives the redirect to sign-in: a method with no
  // pattern never reaches the guard.
  const Case cases[] = {
      // no pattern for the method: the catch-all's themed 404, pages and API paths alike
      {"DELETE", "/login", false, 404, Body::Themed404},
      {"PUT", "/register", false, 404, Body::Themed404},
      {"POST", "/api/v1/captcha/new", false, 404, Body::Themed404},
      {"POST", "/oauth/start", false, 404, Body::Themed404},
      {"PUT", "/oauth/callback", false, 404, Body::Themed404},
      {"POST", "/user", false, 404, Body::Themed404},
      {"DELETE", "/user/", false, 404, Body::Themed404},
      {"PUT", "/user/profile", false, 404, Body::Themed404},
      {"DELETE", "/user/password", false, 404, Body::Themed404},
      {"POST", "/api/user/oauth/status", false, 404, Body::Themed404},
      {"GET", "/api/user/oauth/unlink", false, 404, Body::Themed404},
      {"PUT", "/api/user/password", false, 404, Body::Themed404},
      {"POST", "/admin/version-check", true, 404, Body::Themed404},
      {"DELETE", "/admin/settings/system", false, 404, Body::Themed404},
      {"PUT", "/admin/settings/system", true, 404, Body::Themed404},
      {"PATCH", "/admin/settings/monitor", true, 404, Body::Themed404},
      {"PUT", "/admin/settings/mail", true, 404, Body::Themed404},
      {"DELETE", "/admin/settings/dingtalk", true, 404, Body::Themed404},
      // the routes themselves
      {"GET", "/api/v1/captcha/new", false, 200, Body::Json},
      {"GET", "/login", false, 200, Body::Html},
      {"GET", "/admin/settings/system", true, 200, Body::Html},
      {"GET", "/admin/settings/mail", true, 200, Body::Html},
      {"GET", "/admin/settings/system", false, 302, Body::Login},
      {"GET", "/announcements", false, 200, Body::Html},
      {"HEAD", "/announcements", false, 200, Body::None},
      // HEAD stays refused where the handlers refuse it
      {"HEAD", "/api/v1/captcha/new", false, 405, Body::None},
      {"HEAD", "/login", false, 405, Body::None},
      {"HEAD", "/api/admin/site-embed", true, 405, Body::None},
      // endpoints that answer other methods themselves
      {"POST", "/", false, 405, Body::Plain, "Method Not Allowed\n"},
      {"POST", "/announcements", false, 405, Body::Plain, "Method Not Allowed\n"},
      {"DELETE", "/announcements", false, 405, Body::Plain, "Method Not Allowed\n"},
      {"PUT", "/api/admin/site-embed", true, 405, Body::Plain, "Method not allowed\n"},
      {"DELETE", "/api/admin/site-embed", true, 405, Body::Plain, "Method not allowed\n"},
      {"PUT", "/api/admin/site-embed", false, 302, Body::Login},  // the page guard comes first
      {"GET", "/api/admin/site-embed", true, 200, Body::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.asAdmin ? " (admin)" : ""));
    std::vector<std::pair<std::string, std::string>> h;
    // Without asAdmin no Cookie header is sent at all, so the request is that of a visitor who is
    // not signed in.
    if (c.asAdmin) h.emplace_back("Cookie", admin.cookie);
    auto r = site->server.request(c.method, c.path, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 200);
    switch (c.body) {
      case Body::Themed404:
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
        // The path must be followed by "<", so "/user" is not satisfied by a page that names
        // "/user/".
        EXPECT_TRUE(contains(r->body, "class=\"error-path\">" + std::string(c.path) + "<")) << r->body.substr(0, 300);
        break;
      case Body::Plain:
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->body, c.text);
        break;
      case Body::Json:
        // A parse failure gives a discarded value, which is not an object, so a non-JSON body
        // fails the check without throwing.
        EXPECT_TRUE(nlohmann::json::parse(r->body, nullptr, false).is_object()) << r->body.substr(0, 200);
        break;
      case Body::Html:
        EXPECT_TRUE(contains(r->body, "<html")) << r->body.substr(0, 200);
        // The themed 404 is an HTML page as well, so finding "<html" alone would not prove that
        // the real page was served.
        EXPECT_FALSE(contains(r->body, "class=\"error-path\"")) << r->body.substr(0, 300);
        break;
      case Body::Login:
        // Only the start is compared, because the return address after it depends on the path.
        EXPECT_TRUE(r->header("Location").starts_with("/login?redirect=")) << r->header("Location");
        break;
      case Body::None:
        // The body must be empty for a refused HEAD with 405 just as for one answered with 200.
        EXPECT_EQ(r->body, "");
        break;
    }
  }
}

TEST(RouteMethodsE2E, UnparsableJSONBodyIsNamedInTheRequestsLanguage) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  site->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  auto user = site->addUser("amy", 2);
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // One broken body and the place of the message it must produce: file and key are looked up in
  // the language pack of the request's locale.
  struct Case {
    const char* method;
    const char* path;
    bool asAdmin;
    std::string body;
    const char* file;  // the pack file and key of the expected message
    const char* key;
  };
  // The first three rows break the same endpoint in different ways: an object cut short, form data
  // in place of JSON, and a complete object followed by extra text. The last two show that the
  // admin endpoints take their message from another pack file.
  const Case cases[] = {
      {"POST", "/api/user/monitors", false, "{\"name\":\"A\",", "common.json", "error_bad_json"},
      {"POST", "/api/user/monitors", false, "name=A&url=x", "common.json", "error_bad_json"},
      {"POST", "/api/user/monitors", false, "{\"name\":\"A\"} trailing", "common.json", "error_bad_json"},
      {"POST", "/api/admin/site-embed", true, "{\"custom_meta_html\":", "admin_errors.json", "admin.error.json"},
      {"POST", "/admin/api/mail/test", true, "{\"to\":", "admin_errors.json", "admin.error.json"},
  };
  // Each of the five rows runs in both locales, ten requests in all, so a message fixed in one
  // language would fail half of them.
  for (const char* locale : {"en", "zh-cn"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.path + " " + c.body);
      std::string want = packText(locale, c.file, c.key);
      // An empty text means the file or key was not found. Stopping here keeps a wrong key in the
      // table from looking like a wrong answer by the server.
      ASSERT_FALSE(want.empty());
      // Session and locale share one Cookie header, joined by "; ", so the locale is chosen
      // without a query parameter.
      auto r = site->server.request(
          c.method, c.path,
          {{"Cookie", (c.asAdmin ? admin.cookie : user.cookie) + "; wq_locale=" + locale},
           {"Content-Type", "application/json"}},
          c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << r->body;
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      EXPECT_EQ(j["success"], false) << r->body;
      EXPECT_EQ(j["message"], want) << r->body;
      // The JSON library puts "json.exception" in its error texts, so its absence shows that the
      // parser's own message is not passed on to the client.
      EXPECT_FALSE(contains(r->body, "json.exception")) << r->body;
    }
  }
  // The same fault on a monitor update.
  auto made = site->server.request("POST", "/api/user/monitors",
                                   {{"Cookie", user.cookie}, {"Content-Type", "application/json"}},
                                   R"({"name":"A","url":"http://203.0.113.10/","interval_sec":600})");
  // The update needs the reference of an existing monitor, so a valid one is created first. If
  // that fails the test stops, as the PUT below would then fail for another reason.
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  std::string ref = nlohmann::json::parse(made->body)["data"]["ref"];
  auto put = site->server.request("PUT", "/api/user/monitors/" + ref,
                                  {{"Cookie", user.cookie + "; wq_locale=zh-cn"}, {"Content-Type", "application/json"}},
                                  "[");
  ASSERT_TRUE(put);
  // The body "[" is an array that is never closed. The update must reject it with the same status
  // and the same pack text as the create requests above.
  EXPECT_EQ(put->status, 400);
  EXPECT_EQ(nlohmann::json::parse(put->body, nullptr, false)["message"],
            packText("zh-cn", "common.json", "error_bad_json"))
      << put->body;
}
