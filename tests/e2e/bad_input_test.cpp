// Bad request bodies answered cleanly by the real server: a JSON value of the wrong type names
// its field in the request's language, and a JSON body sent where form fields are read is
// refused with 415 before it can be read as an empty form.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/installed_site.h"

using testsupport::InstalledSite;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string packText(const std::string& locale, const std::string& file, const std::string& key) {
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/site/language/" + locale + "/" + file);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains(key) ? j[key].get<std::string>() : "";
}

// The pack's sentence for a field of the wrong type, its two %s filled in.
std::string fieldText(const std::string& locale, const std::string& field, const std::string& kind) {
  std::string s = packText(locale, "common.json", "error_json_field");
  for (const std::string& arg : {field, packText(locale, "common.json", "json_kind_" + kind)}) {
    auto at = s.find("%s");
    if (at == std::string::npos || arg.empty()) return "";
    s.replace(at, 2, arg);
  }
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t dbInt(InstalledSite& site, const std::string& sql, const platform::db::Args& args) {
  auto v = site.database->db().GetOnePrepared(sql, args);
  return v ? platform::db::toInt64(*v) : -1;
}

}  // namespace

TEST(BadInputE2E, JSONTypeErrorsNameTheFieldInTheRequestsLanguage) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  site->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  auto user = site->addUser("amy", 2);
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();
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
  for (const char* locale : {"en", "zh-cn"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.path + " " + c.body);
      std::string want = c.field.empty() ? packText(locale, "common.json", "error_json_object")
                                         : fieldText(locale, c.field, c.kind);
      ASSERT_FALSE(want.empty());
      auto r = site->server.request(
          c.method, c.path,
          {{"Cookie", (c.asAdmin ? admin.cookie : user.cookie) + "; wq_locale=" + locale},
           {"Content-Type", "application/json"}},
          c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << r->body;
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      EXPECT_EQ(j, (nlohmann::json{{"message", want}, {"success", false}})) << r->body;
    }
  }
  // Nothing was stored by the refused bodies.
  EXPECT_EQ(dbInt(*site, "SELECT COUNT(*) FROM tl_monitors WHERE user_id=?", {user.id}), 1);
  EXPECT_EQ(dbInt(*site, "SELECT interval_sec FROM tl_monitors WHERE user_id=?", {user.id}), 600);
}

TEST(BadInputE2E, JSONSentToAFormEndpointIs415AndChangesNothing) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  site->server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
  auto user = site->addUser("amy", 2);
  auto admin = site->addUser("root", 1);
  auto& db = site->database->db();
  ASSERT_TRUE(db.UpdatePrepared(
      "UPDATE tl_users SET alert_email='keep@example.test', alert_enabled=1, notify_on_recovery=1 WHERE id=?",
      {user.id}));
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string runtimePath = site->server.dir() + "/cache/runtime_config.json";
  const std::string configPath = site->server.dir() + "/config.json";
  const std::string runtimeBefore = readFile(runtimePath);
  const std::string configBefore = readFile(configPath);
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
    for (const char* type : jsonTypes) {
      SCOPED_TRACE(std::string(locale) + " " + type);
      auto r = site->server.request("POST", "/api/user/settings/alerts",
                                    {{"Cookie", user.cookie + "; wq_locale=" + locale}, {"Content-Type", type}},
                                    R"({"alert_email":"new@example.test","alert_enabled":"1"})");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 415);
      EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false),
                (nlohmann::json{{"message", packText(locale, "common.json", "error_form_expected")}, {"success", false}}))
          << r->body;
      alertsUnchanged();
    }
  }

  // Every form-reading POST: the page forms answer plain text, the console's AJAX and API
  // calls their envelope.
  struct Case {
    const char* path;
    bool asAdmin;
    Headers extra;
    enum { Text, Envelope, CodedEnvelope } shape;
  };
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
  const std::string want = packText("zh-cn", "common.json", "error_form_expected");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Headers h = c.extra;
    h.emplace_back("Cookie", (c.asAdmin ? admin.cookie : user.cookie) + "; wq_locale=zh-cn");
    h.emplace_back("Content-Type", "application/json");
    auto r = site->server.request("POST", c.path, h, R"({"alert_email":"","mail_enable":"1","user_id":"1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << r->body;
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
  EXPECT_EQ(readFile(runtimePath), runtimeBefore);
  EXPECT_EQ(readFile(configPath), configBefore);

  // The same forms posted as forms still save.
  auto saved = site->server.request("POST", "/api/user/settings/alerts",
                                    {{"Cookie", user.cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                    "alert_email=new%40example.test&alert_enabled=1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  auto email = db.GetOnePrepared("SELECT alert_email FROM tl_users WHERE id=?", {user.id});
  ASSERT_TRUE(email);
  EXPECT_EQ(platform::db::toString(*email), "new@example.test");
}
