// Bad request bodies answered cleanly by the real server: a JSON value of the wrong type names
// its field in the request's language; a body that is no form sent where form fields are read
// is refused with 415 before it can be read as an empty form; a settings form that lacks a
// field its page always sends is refused with 400.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/installed_site.h"
#include "platform/view/escape.h"
#include "support/page_form.h"

using testsupport::InstalledSite;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Reads the sentence from the source tree's language pack, so the tests follow the pack's wording.
// A missing file, invalid JSON or an absent key gives "", since the parser is told not to throw.
// Comparing with "" could hide a missing text, which is why several callers assert that the result
// is not empty.
std::string packText(const std::string& locale, const std::string& file, const std::string& key) {
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/site/language/" + locale + "/" + file);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains(key) ? j[key].get<std::string>() : "";
}

// The pack's sentence for a field of the wrong type, its two %s filled in.
std::string fieldText(const std::string& locale, const std::string& field, const std::string& kind) {
  std::string s = packText(locale, "common.json", "error_json_field");
  // The order matters: the field name fills the first placeholder and the translated kind the
  // second. A pack sentence "%s: %s" with name and K becomes "name: K".
  for (const std::string& arg : {field, packText(locale, "common.json", "json_kind_" + kind)}) {
    // Searching from the start each time works because the placeholder filled before is gone.
    auto at = s.find("%s");
    // A sentence with fewer than two placeholders, or a kind the pack lacks, gives "", which the
    // caller's check for an empty text turns into a failure.
    if (at == std::string::npos || arg.empty()) return "";
    s.replace(at, 2, arg);
  }
  return s;
}

// Returns the exact bytes, with no newline translation. A file that cannot be opened reads as "",
// so in a before-and-after comparison an absent file must stay absent.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns -1 when the query gives no value, which keeps a failed lookup apart from a real count of
// 0.
int64_t dbInt(InstalledSite& site, const std::string& sql, const platform::db::Args& args) {
  auto v = site.database->db().GetOnePrepared(sql, args);
  return v ? platform::db::toInt64(*v) : -1;
}

}  // namespace

// One valid monitor is created first, then each wrong body is sent in both languages. The final
// counts show that the refused creates added no row and the refused update left the first one as
// it was.
TEST(BadInputE2E, JSONTypeErrorsNameTheFieldInTheRequestsLanguage) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  site->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  auto user = site->addUser("amy", 2);
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // The only valid create of this test. Its ref builds the path of the PUT case, and its interval
  // of 600 is the value checked at the end.
  auto made = site->server.request("POST", "/api/user/monitors",
                                   {{"Cookie", user.cookie}, {"Content-Type", "application/json"}},
                                   R"({"name":"A","url":"http://203.0.113.10/","interval_sec":600})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  std::string ref = nlohmann::json::parse(made->body)["data"]["ref"];

  struct Case {
    const char* method;
    std::string path;
    bool asAdmin;
    std::string body;
    std::string field, kind;  // field "": the body is no object
  };
  // A nested field is named by its dotted path, as in mail.smtp_port. The PUT case sends the
  // interval already stored, but as text, so the type is the only thing wrong with that value.
  const Case cases[] = {
      {"POST", "/api/user/monitors", false, R"({"name":1,"url":"http://203.0.113.10/"})", "name", "string"},
      {"POST", "/api/user/monitors", false, R"({"name":"A","probe_node_ids":"local"})", "probe_node_ids",
       "string_list"},
      {"POST", "/api/user/monitors", false, R"({"name":"A","follow_redirects":"yes"})", "follow_redirects", "boolean"},
      {"POST", "/api/user/monitors", false, R"(["A"])", "", ""},
      {"PUT", "/api/user/monitors/" + ref, false, R"({"name":"A","interval_sec":"600"})", "interval_sec", "integer"},
      {"POST", "/admin/api/mail/test", true, R"({"to":5})", "to", "string"},
      {"POST", "/admin/api/mail/test", true, R"({"mail":{"smtp_port":"25"}})", "mail.smtp_port", "integer"},
      {"POST", "/api/admin/site-embed", true, R"({"custom_footer_html":{"a":1}})", "custom_footer_html", "string"},
      {"POST", "/api/user/password", false, R"({"old_password":"x","new_password":12345678})", "new_password",
       "string"},
  };
  // The language is chosen by the wq_locale cookie appended to the session cookie.
  for (const char* locale : {"en", "zh-cn"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.path + " " + c.body);
      std::string want = c.field.empty() ? packText(locale, "common.json", "error_json_object")
                                         : fieldText(locale, c.field, c.kind);
      // Stops here if the pack lacks the sentence, so that a bad expectation is not mistaken for a
      // bad answer.
      ASSERT_FALSE(want.empty());
      auto r = site->server.request(
          c.method, c.path,
          {{"Cookie", (c.asAdmin ? admin.cookie : user.cookie) + "; wq_locale=" + locale},
           {"Content-Type", "application/json"}},
          c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << r->body;
      // Parsing without exceptions turns a body that is not JSON into a value equal to no object,
      // so the comparison below fails with the body printed instead of throwing.
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      EXPECT_EQ(j, (nlohmann::json{{"message", want}, {"success", false}})) << r->body;
    }
  }
  // Nothing was stored by the refused bodies.
  EXPECT_EQ(dbInt(*site, "SELECT COUNT(*) FROM tl_monitors WHERE user_id=?", {user.id}), 1);
  // No ref is needed in the query, since the count just above expects a single monitor for this
  // user.
  EXPECT_EQ(dbInt(*site, "SELECT interval_sec FROM tl_monitors WHERE user_id=?", {user.id}), 600);
}

// Sets up values that an empty form would wipe, sends JSON to the form routes, and compares the
// user's row and two config files with their earlier state. A real form is saved last, which shows
// that the endpoint can change the column being watched.
TEST(BadInputE2E, JSONSentToAFormEndpointIs415AndChangesNothing) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  site->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  auto user = site->addUser("amy", 2);
  auto admin = site->addUser("root", 1);
  auto& db = site->database->db();
  // The address and both switches are set to non-blank values, because a body misread as an empty
  // form could otherwise store blanks over blanks and go unnoticed.
  ASSERT_TRUE(db.UpdatePrepared(
      "UPDATE tl_users SET alert_email='keep@example.test', alert_enabled=1, notify_on_recovery=1 WHERE id=?",
      {user.id}));
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string runtimePath = site->server.dir() + "/cache/runtime_config.json";
  const std::string configPath = site->server.dir() + "/config.json";
  // Read after the server has started, so anything written at start-up is part of the baseline.
  const std::string runtimeBefore = readFile(runtimePath);
  const std::string configBefore = readFile(configPath);
  // The assertion inside returns from this lambda only, so the test goes on to the next request
  // after a failure.
  auto alertsUnchanged = [&] {
    auto row = db.GetRowPrepared("SELECT alert_email, alert_enabled, notify_on_recovery FROM tl_users WHERE id=?",
                                 {user.id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(platform::db::toString(**row, "alert_email"), "keep@example.test");
    EXPECT_EQ(platform::db::toInt64(**row, "alert_enabled"), 1);
    EXPECT_EQ(platform::db::toInt64(**row, "notify_on_recovery"), 1);
  };

  // The alert settings endpoint in both languages, with the JSON type written in several ways.
  const char* jsonTypes[] = {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/merge-patch+json"};
  for (const char* locale : {"en", "zh-cn"}) {
    // The variants cover a charset parameter, mixed letter case and a +json suffix, none of which
    // may slip past the check on the type.
    for (const char* type : jsonTypes) {
      SCOPED_TRACE(std::string(locale) + " " + type);
      // The body uses the form's own field names, so the refusal has to come from the Content-Type
      // and not from unknown fields.
      auto r = site->server.request("POST", "/api/user/settings/alerts",
                                    {{"Cookie", user.cookie + "; wq_locale=" + locale}, {"Content-Type", type}},
                                    R"({"alert_email":"new@example.test","alert_enabled":"1"})");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 415);
      EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false),
                (nlohmann::json{{"message", packText(locale, "common.json", "error_form_expected")}, {"success", false}}))
          << r->body;
      // Checked after each request, so a failure is reported under the trace of the type that
      // caused it.
      alertsUnchanged();
    }
  }

  // Every form-reading POST: the page forms answer plain text, the console's AJAX and API
  // calls their envelope.
  struct Case {
    const char* path;
    bool asAdmin;
    // Headers sent besides the cookie and the type; the table uses this to mark a request as
    // coming from a script.
    Headers extra;
    // Text is the message and a newline, Envelope is message and success, and CodedEnvelope adds
    // error_code with the status number.
    enum { Text, Envelope, CodedEnvelope } shape;
  };
  // With this header the same path can change its answer: the mail settings route appears below
  // once with plain text and once with the envelope.
  const Headers ajax = {{"X-Requested-With", "XMLHttpRequest"}};
  const Case cases[] = {
      {"/user/settings/alerts", false, {}, Case::Text},
      {"/login", false, {}, Case::Text},
      {"/register", false, {}, Case::Text},
      {"/share/unlock", false, {}, Case::Text},
      {"/user/password", false, {}, Case::Text},
      {"/api/locale/switch", false, {}, Case::Envelope},
      {"/admin/settings/mail", true, {}, Case::Text},
      {"/admin/settings/mail", true, ajax, Case::Envelope},
      {"/admin/settings/monitor", true, ajax, Case::Envelope},
      {"/admin/settings/dingtalk", true, ajax, Case::Envelope},
      {"/admin/settings/system", true, ajax, Case::Envelope},
      {"/admin/users", true, {}, Case::Text},
      {"/admin/announcements", true, ajax, Case::Envelope},
      {"/admin/site-pages", true, ajax, Case::Envelope},
      {"/admin/check-log-tables", true, {}, Case::Text},
      {"/admin/ota-download", true, ajax, Case::CodedEnvelope},
      {"/admin/ota-verify", true, ajax, Case::CodedEnvelope},
      {"/admin/ota-delete", true, ajax, Case::CodedEnvelope},
      {"/admin/ipgeo-download", true, ajax, Case::CodedEnvelope},
      {"/api/admin/favicon", true, ajax, Case::CodedEnvelope},
      {"/api/admin/logo-upload", true, ajax, Case::CodedEnvelope},
  };
  // One expected text is enough because each request in the loop below carries the zh-cn cookie.
  const std::string want = packText("zh-cn", "common.json", "error_form_expected");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Headers h = c.extra;
    h.emplace_back("Cookie", (c.asAdmin ? admin.cookie : user.cookie) + "; wq_locale=zh-cn");
    h.emplace_back("Content-Type", "application/json");
    // One body serves all these routes. It carries field names from several forms, and its type is
    // wrong for each of them.
    auto r = site->server.request("POST", c.path, h, R"({"alert_email":"","mail_enable":"1","user_id":"1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << r->body;
    // Parsed for each shape, including plain text, so it must not throw; the Text branch leaves
    // the result unused.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    switch (c.shape) {
      case Case::Text:
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->body, want + "\n");
        break;
      case Case::Envelope:
        EXPECT_EQ(j, (nlohmann::json{{"message", want}, {"success", false}})) << r->body;
        break;
      case Case::CodedEnvelope:
        EXPECT_EQ(j, (nlohmann::json{{"error_code", 415}, {"message", want}, {"success", false}})) << r->body;
        break;
    }
  }
  alertsUnchanged();
  // The files are compared byte for byte, so even a rewrite that kept the same settings in another
  // layout would fail.
  EXPECT_EQ(readFile(runtimePath), runtimeBefore);
  EXPECT_EQ(readFile(configPath), configBefore);

  // The same forms posted as forms still save.
  auto saved = site->server.request("POST", "/api/user/settings/alerts",
                                    {{"Cookie", user.cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                    "alert_email=new%40example.test&alert_enabled=1&alert_detail_password=");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  // Read from the table and not from the answer, to prove that the save reached the column the
  // earlier checks watched.
  auto email = db.GetOnePrepared("SELECT alert_email FROM tl_users WHERE id=?", {user.id});
  ASSERT_TRUE(email);
  EXPECT_EQ(platform::db::toString(*email), "new@example.test");
}

namespace {

// A site whose settings a junk body could switch off: mail on, a user's alerts on.
struct SettingsSite {
  // Owns the running site; SETTINGS_SITE moves it in. The methods below use it without a null
  // check, so they may be called only after that.
  std::unique_ptr<InstalledSite> site;
  testsupport::SiteUser user, admin;
  // File contents as taken by snapshot(), not paths. expectUnchanged() compares against them.
  std::string runtime, config, nav, compliance, terms;

  // The name is relative to the server's directory, and a missing file reads as "".
  std::string file(const std::string& name) { return readFile(site->server.dir() + "/" + name); }
  // Call it after the setup and the server start, and before the first request under test. A file
  // that does not exist yet is remembered as "", so its later creation counts as a change.
  void snapshot() {
    runtime = file("cache/runtime_config.json");
    config = file("config.json");
    nav = file("cache/site_pages_nav.json");
    compliance = file("cache/compliance_settings.json");
    terms = file("cache/public_pages/en/terms.json");
  }
  // A POST to a settings route as its user, in locale; a null type sends no Content-Type.
  auto post(const std::string& path, bool asAdmin, bool ajax, const char* locale, const char* type,
            const std::string& body) {
    Headers h = {{"Cookie", (asAdmin ? admin.cookie : user.cookie) + "; wq_locale=" + locale}};
    // A null type leaves the header out altogether, which is a different case from sending an
    // empty or wrong one.
    if (type) h.emplace_back("Content-Type", type);
    if (ajax) h.emplace_back("X-Requested-With", "XMLHttpRequest");
    return site->server.request("POST", path, h, body);
  }
  // The files are compared with the snapshot, but the user's row with fixed values, so this fits
  // only a site prepared by SETTINGS_SITE. It stops holding once a test has saved a form that
  // alters one of these files or columns.
  void expectUnchanged() {
    EXPECT_EQ(file("cache/runtime_config.json"), runtime);
    EXPECT_EQ(file("config.json"), config);
    EXPECT_EQ(file("cache/site_pages_nav.json"), nav);
    EXPECT_EQ(file("cache/compliance_settings.json"), compliance);
    EXPECT_EQ(file("cache/public_pages/en/terms.json"), terms);
    auto row = site->database->db().GetRowPrepared(
        "SELECT alert_email, alert_enabled, notify_on_recovery, alert_detail_password FROM tl_users WHERE id=?",
        {user.id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(platform::db::toString(**row, "alert_email"), "keep@example.test");
    EXPECT_EQ(platform::db::toInt64(**row, "alert_enabled"), 1);
    EXPECT_EQ(platform::db::toInt64(**row, "notify_on_recovery"), 1);
    // The setup never fills this column, so it is expected to read as empty.
    EXPECT_EQ(platform::db::toString(**row, "alert_detail_password"), "");
  }
};

// A refusal in the route's own shape: the envelope for the API and scripts, plain text for pages.
template <class Response>
void expectRefusal(const Response& r, int status, bool envelope, const std::string& want) {
  // Leaves this helper only, before r is dereferenced; the test that called it continues.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status) << r->body;
  if (envelope) {
    EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false), (nlohmann::json{{"message", want}, {"success", false}}))
        << r->body;
  } else {
    // The plain text answer is the pack's sentence with one newline at its end.
    EXPECT_EQ(r->body, want + "\n");
  }
}

}  // namespace

// A macro rather than a function, so that its final ASSERT_TRUE checks return from the test itself
// when the setup fails. The inner block keeps the name made out of the test and hands the site
// over to s. Files, users and the alert values are put in place before the server starts, and the
// snapshot comes last so that it sees the finished state. The last line has no semicolon because
// the use supplies it.
#define SETTINGS_SITE(s)                                                                                     \
  SettingsSite s;                                                                                            \
  {                                                                                                          \
    TILVAR_INSTALLED_SITE(made, R"({"language":{"enable_switch":true}})");                                   \
    s.site = std::move(made);                                                                                \
  }                                                                                                          \
  s.site->server.writeFile("cache/runtime_config.json",                                                      \
                           R"({"monitor":{"worker_enabled":false,"batch_size":7},)"                          \
                           R"("mail":{"enable":true,"smtp_host":"smtp.keep.example","smtp_port":2525}})");    \
  s.site->server.writeFile("cache/public_pages/en/terms.json",                                               \
                           R"({"page.body":"<p>Kept terms</p>","page.title":"Kept"})");                      \
  s.user = s.site->addUser("amy", 2);                                                                        \
  s.admin = s.site->addUser("root", 1);                                                                      \
  ASSERT_TRUE(s.site->database->db().UpdatePrepared(                                                         \
      "UPDATE tl_users SET alert_email='keep@example.test', alert_enabled=1, notify_on_recovery=1 WHERE id=?", \
      {s.user.id}));                                                                                         \
  ASSERT_TRUE(s.site->server.start()) << s.site->server.log();                                               \
  s.snapshot()

// Two languages, six routes, eleven types and two bodies make 264 requests. The types include near
// misses: a list that begins with the form type, and multipart with no boundary or an empty one.
// They must be refused as the wrong type, with 415, and not as a form that failed to parse.
TEST(BadInputE2E, AnyBodyButAFormIs415AndChangesNothing) {
  SETTINGS_SITE(s);
  // Everything a client might send that is not a form a browser posts.
  const char* types[] = {nullptr,
                         "text/plain",
                         "text/plain;charset=UTF-8",
                         "text/json",
                         "application/x-json",
                         "application/json-patch",
                         "application/json, text/plain",
                         "application/x-www-form-urlencoded, text/plain",
                         "multipart/form-data",
                         "multipart/form-data; boundary=",
                         "multipart/form-data; charset=utf-8"};
  struct Route {
    const char* path;
    bool asAdmin;
    bool ajax;
    // Kept apart from ajax because the API route answers with the envelope even without the script
    // header.
    bool envelope;  // else plain text
  };
  const Route routes[] = {
      {"/api/user/settings/alerts", false, false, true},
      {"/user/settings/alerts", false, false, false},
      {"/admin/settings/monitor", true, false, false},
      {"/admin/settings/monitor", true, true, true},
      {"/admin/settings/mail", true, false, false},
      {"/admin/settings/mail", true, true, true},
  };
  for (const char* locale : {"en", "zh-cn"}) {
    const std::string want = packText(locale, "common.json", "error_form_expected");
    ASSERT_FALSE(want.empty());
    for (const auto& route : routes) {
      for (const char* type : types) {
        // An empty body is refused just like a JSON one, so the type alone decides and a request
        // with no body is not taken for an empty form.
        for (const std::string body : {"", R"({"alert_email":"","mail_enable":"0","monitor_worker_enabled":"0"})"}) {
          // A null type needs its own label here, since a null pointer cannot be appended to a
          // string.
          SCOPED_TRACE(std::string(locale) + " " + route.path + (route.ajax ? " ajax " : " ") +
                       (type ? type : "(no type)") + " " + body);
          expectRefusal(s.post(route.path, route.asAdmin, route.ajax, locale, type, body), 415, route.envelope, want);
        }
      }
    }
  }
  // One check after the loop covers the whole run, so a failure here does not tell which request
  // made the change.
  s.expectUnchanged();
}

// Each settings form of the site, as its page shows it, with one field left out: refused with 400
// naming the field, in the request's language and the route's answer shape, and nothing changes.
// The same form whole still saves.
TEST(BadInputE2E, ASettingsFormMissingAFieldIs400AndChangesNothing) {
  SETTINGS_SITE(s);
  // Page stands for an HTML page that shows the message inside it, while Text and Envelope are the
  // same two shapes as in the tests above.
  enum Shape { Text, Envelope, Page };
  struct Form {
    std::string page;    // where the form is shown
    // Some pages hold several forms. The site pages screen has them at one address, told apart by
    // values such as save and save_nav; the other entries are found by their action attribute.
    std::string needle;  // what picks the form on the page
    // May differ from the page that shows the form: the alert form is also posted to the API
    // route, which has no page of its own in this table.
    std::string post;    // where it is posted
    bool asAdmin;
    bool ajax;
    Shape shape;
  };
  // Used both to show and to post the form. It selects the English terms page, whose stored file
  // is part of the snapshot.
  const std::string sitePages = "/admin/site-pages?page=terms&content_lang=en";
  const Form forms[] = {
      {sitePages, R"(value="save")", sitePages, true, true, Envelope},
      {sitePages, R"(value="save")", sitePages, true, false, Page},
      {"/user/settings/alerts", R"(action="/user/settings/alerts")", "/user/settings/alerts", false, false, Page},
      {"/user/settings/alerts", R"(action="/user/settings/alerts")", "/api/user/settings/alerts", false, false,
       Envelope},
      {"/admin/settings/monitor", R"(action="/admin/settings/monitor")", "/admin/settings/monitor", true, false, Text},
      {"/admin/settings/monitor", R"(action="/admin/settings/monitor")", "/admin/settings/monitor", true, true,
       Envelope},
      {"/admin/settings/mail", R"(action="/admin/settings/mail")", "/admin/settings/mail", true, true, Envelope},
      {"/admin/settings/mail", R"(action="/admin/settings/mail")", "/admin/settings/mail", true, false, Text},
      {"/admin/settings/dingtalk", R"(action="/admin/settings/dingtalk")", "/admin/settings/dingtalk", true, true,
       Envelope},
      {"/admin/settings/system", R"(action="/admin/settings/system")", "/admin/settings/system", true, true, Envelope},
      {sitePages, R"(value="save_nav")", sitePages, true, true, Envelope},
      {sitePages, R"(value="save_nav")", sitePages, true, false, Page},
      {sitePages, R"(value="save_compliance")", sitePages, true, true, Envelope},
  };
  for (const auto& f : forms) {
    const std::string cookie = f.asAdmin ? s.admin.cookie : s.user.cookie;
    // The fields are taken from the page as served, so a field added to a form is tested without a
    // change here.
    auto shown = s.site->server.get(f.page, {{"Cookie", cookie}});
    ASSERT_TRUE(shown);
    testsupport::PageForm form(shown->body, f.needle);
    if (f.needle == R"(value="save_compliance")" && form.fields().empty()) continue;  // edition without it
    // A form that was not found, or that held nothing but its action field, would leave the loop
    // below with nothing to do and let the test pass.
    ASSERT_GT(form.fields().size(), 1u) << f.page << " " << f.needle;
    for (const auto& [field, value] : form.fields()) {
      if (field == "action") continue;  // picks the form on the site-pages page: without it nothing is saved
      // Picks the language by the parity of the name's length: mail_enable has 11 characters and
      // goes out in English, mail_from_name has 14 and goes out in Chinese. This exercises both
      // languages without sending each request twice.
      const char* locale = field.size() % 2 ? "en" : "zh-cn";
      SCOPED_TRACE(f.post + (f.ajax ? " ajax " : " ") + locale + " without " + field);
      // The switches ticked, as an attacker would want them saved.
      auto r = s.post(f.post, f.asAdmin, f.ajax, locale, "application/x-www-form-urlencoded",
                      form.without(field, "mail_enable=1&monitor_worker_enabled=1&alert_enabled=0"));
      ASSERT_TRUE(r);
      // The body may be a whole HTML page, so only its first 300 characters are printed.
      EXPECT_EQ(r->status, 400) << r->body.substr(0, 300);
      std::string want = packText(locale, "common.json", "error_form_field_missing");
      // Asserted first because replacing at npos would throw.
      ASSERT_NE(want.find("%s"), std::string::npos);
      want.replace(want.find("%s"), 2, field);
      switch (f.shape) {
        case Text:
          EXPECT_EQ(r->body, want + "\n");
          break;
        case Envelope:
          EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false),
                    (nlohmann::json{{"message", want}, {"success", false}}))
              << r->body;
          break;
        case Page:
          EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
          // The sentence is escaped the way the page prints it; a quote or an angle bracket in the
          // pack's text would otherwise never match.
          EXPECT_NE(r->body.find(platform::view::htmlEscape(want)), std::string::npos);
          break;
      }
      // Runs after each omitted field, so the trace names the field whose absence let something
      // through.
      s.expectUnchanged();
    }
  }

  // A JSON text labelled as a form reads as one junk field, an empty form as none: refused, not
  // saved as blanks.
  for (const std::string body : {"", R"({"alert_email":"","alert_detail_password":"","mail_enable":"0"})"}) {
    // The c_str() call gives the three list elements one type, which the braced list needs; each
    // is then copied into a string.
    for (const std::string path : {"/api/user/settings/alerts", "/admin/settings/mail", sitePages.c_str()}) {
      SCOPED_TRACE(path + (body.empty() ? " empty" : ""));
      // The API path belongs to the ordinary user and the other two to the admin, so the cookie is
      // chosen by the path's prefix.
      auto r = s.site->server.request("POST", path,
                                      {{"Cookie", path.starts_with("/api") ? s.user.cookie : s.admin.cookie},
                                       {"Content-Type", "application/x-www-form-urlencoded"},
                                       {"X-Requested-With", "XMLHttpRequest"}},
                                      body);
      ASSERT_TRUE(r);
      // The type is a proper form type here, so the refusal is 400 for the missing fields and not
      // 415.
      EXPECT_EQ(r->status, 400) << r->body;
    }
  }
  // Must stay ahead of the next loop, whose saves may rewrite the files and the row.
  s.expectUnchanged();

  // The whole forms still save.
  for (const auto& f : forms) {
    // Each form in the table has exactly one Envelope entry, so this saves each of them once.
    if (f.shape != Envelope) continue;
    SCOPED_TRACE(f.post + " " + f.needle);
    const std::string cookie = f.asAdmin ? s.admin.cookie : s.user.cookie;
    // Fetched again because a save earlier in this loop may have changed what the page shows.
    auto shown = s.site->server.get(f.page, {{"Cookie", cookie}});
    ASSERT_TRUE(shown);
    testsupport::PageForm form(shown->body, f.needle);
    // Skips a form this edition does not have. The first loop has already insisted that the other
    // forms were found.
    if (form.fields().empty()) continue;
    auto r = s.site->server.request("POST", f.post,
                                    {{"Cookie", cookie},
                                     {"Content-Type", "application/x-www-form-urlencoded"},
                                     {"X-Requested-With", "XMLHttpRequest"}},
                                    form.complete(""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The status alone is not enough, since a refused save can also come back as 200 with success
    // false, as the announcements form does.
    EXPECT_NE(r->body.find("\"success\":true"), std::string::npos) << r->body;
  }
}

// Buttons whose script posts no body, and forms posted as a browser's multipart FormData.
TEST(BadInputE2E, BodilessButtonsAndMultipartFormsStillWork) {
  SETTINGS_SITE(s);
  // No Content-Type, no body: what Tilvar.api("POST", url) sends.
  struct Button {
    const char* path;
    bool asAdmin;
    // Zero is for routes whose normal answer here is not fixed; for them the test only rules out
    // 415.
    int status;  // 0: any answer of the route's own but a refused body
  };
  const Button buttons[] = {{"/api/admin/favicon/clear", true, 200},
                            {"/admin/ota-download-dismiss", true, 200},
                            {"/admin/ota-download-cancel", true, 0},
                            {"/admin/ipgeo-download-dismiss", true, 200},
                            {"/api/user/oauth/unlink", false, 0},
                            {"/api/user/dingtalk/test", false, 0}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.path);
    // Neither a body nor a Content-Type is passed, so these routes must not demand a form type the
    // way the settings routes do.
    auto r = s.site->server.request("POST", b.path,
                                    {{"Cookie", b.asAdmin ? s.admin.cookie : s.user.cookie},
                                     {"X-Requested-With", "XMLHttpRequest"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 415) << r->body;
    // A status of 0 skips this check and leaves only the one above.
    if (b.status) EXPECT_EQ(r->status, b.status) << r->body;
  }
  // The mail form as multipart/form-data.
  const std::string boundary = "----TilvarFormBoundary9";
  auto shown = s.site->server.get("/admin/settings/mail", {{"Cookie", s.admin.cookie}});
  ASSERT_TRUE(shown);
  testsupport::PageForm form(shown->body, R"(action="/admin/settings/mail")");
  std::string body;
  // All the fields are sent back, because a form that lacks one is refused with 400. Only
  // mail_from_name is changed, to a text that can be looked for afterwards.
  for (const auto& [k, v] : form.fields()) {
    std::string value = k == "mail_from_name" ? "Multipart Ops" : v;
    // Each delimiter is two dashes plus the boundary, so these lines begin with six dashes. The
    // blank line ends the part's headers, and the line break after the value belongs to the next
    // delimiter, not to the value.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + value + "\r\n";
  }
  // The two dashes after the boundary mark the end of the body; without them the last part would
  // be left open.
  body += "--" + boundary + "--\r\n";
  auto r = s.site->server.request("POST", "/admin/settings/mail",
                                  {{"Cookie", s.admin.cookie},
                                   {"Content-Type", "multipart/form-data; boundary=" + boundary},
                                   {"X-Requested-With", "XMLHttpRequest"}},
                                  body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Looks in the stored file for the new name, which shows that the parts were really read and not
  // just accepted.
  EXPECT_NE(s.file("cache/runtime_config.json").find("Multipart Ops"), std::string::npos);
}

// A form body that does not parse (a multipart body without its boundary, a bad escape) is no
// empty form: 400 in the request's language and the route's answer shape, nothing changes.
TEST(BadInputE2E, AFormThatDoesNotParseIs400AndChangesNothing) {
  SETTINGS_SITE(s);
  // Well formed under the boundary b7. It carries a blank alert_email, which would wipe the stored
  // address if it were read.
  const std::string part = "--b7\r\nContent-Disposition: form-data; name=\"alert_email\"\r\n\r\n\r\n--b7--\r\n";
  // Each type names a form, so the answer is 400 and not 415. In turn: a boundary that never
  // occurs in the body, a body with no parts, JSON text where parts should be, and an escape whose
  // digits are not hexadecimal. The third type starts with a space and must still be taken as
  // multipart.
  const std::pair<std::string, std::string> bodies[] = {
      {"multipart/form-data; boundary=zz", part},
      {"multipart/form-data; boundary=b7", ""},
      {" multipart/form-data; boundary=b7", R"({"alert_email":"","mail_enable":"0"})"},
      {"application/x-www-form-urlencoded", "alert_email=%zz&mail_enable=0&action=save"},
  };
  struct Route {
    std::string path;
    bool asAdmin;
    // Decides both whether the script header is sent and which answer shape is expected.
    bool ajax;  // the envelope, else plain text
  };
  const Route routes[] = {
      {"/api/user/settings/alerts", false, true},
      {"/user/settings/alerts", false, false},
      {"/admin/settings/monitor", true, false},
      {"/admin/settings/mail", true, true},
      {"/admin/site-pages?page=terms&content_lang=en", true, false},
      {"/admin/site-pages?page=terms&content_lang=en", true, true},
  };
  for (const char* locale : {"en", "zh-cn"}) {
    // This message lives in user_account.json, unlike the other refusals, which take theirs from
    // common.json.
    const std::string want = packText(locale, "user_account.json", "error_bad_request");
    ASSERT_FALSE(want.empty());
    for (const auto& route : routes) {
      // Two languages, six routes and four bodies give 48 requests.
      for (const auto& [type, body] : bodies) {
        SCOPED_TRACE(std::string(locale) + " " + route.path + (route.ajax ? " ajax [" : " [") + type + "] " + body);
        expectRefusal(s.post(route.path, route.asAdmin, route.ajax, locale, type.c_str(), body), 400, route.ajax, want);
      }
    }
  }
  // Checked once after the loop, against the snapshot taken before the first request.
  s.expectUnchanged();
}
