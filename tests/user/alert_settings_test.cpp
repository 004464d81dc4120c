// Alert settings, the DingTalk connection test and the help page, against the real server with
// the DingTalk robot stand-in on loopback.
#include <gtest/gtest.h>

#include "platform/view/escape.h"
#include "support/dingtalk_standin.h"
#include "support/installed_site.h"
#include "user/password.h"
#include "user_site.h"

using namespace usertest;
using testsupport::DingTalkStandIn;

namespace {

// Runs the alert settings page, its JSON twin under /api, the DingTalk connection test and the
// DingTalk help page over HTTP, then compares the answers with what ended up in the database. Each
// test installs its own site and starts its server; the ones that depend on DingTalk write the
// runtime settings before that. Bodies go through settingsForm() or robotForm(), and stored()
// reads tl_users and tl_notify_channels back into one Settings value. Cases in a table share one
// user and run in order, so what one case saves is the starting point of the next. Expected
// messages come from the language pack rather than from literals.
constexpr const char* kSections = R"({"app":{"item_url_secret":"tilvar_user-area-test-secret-0123456789abcdefghijklmnop"}})";
constexpr const char* kRobotSecret = "SECalert-settings-robot-secret";
// Long and distinctive, so finding it in a stored config or an answer means that the saved webhook
// got there, not a chance match.
constexpr const char* kToken = "tok-4b1e9a77c0d2e3f4a5b6c7d8e9f00112";

// Anonymous requests pass the whole list; signed-in ones build a new list from kForm[0] and a
// Cookie header. An entry added here reaches only the anonymous requests, and the content type has
// to stay first.
const std::vector<std::pair<std::string, std::string>> kForm = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

// The settings form as the page posts it: the two fields it sends in every state, blank when the
// case leaves them out.
std::string settingsForm(std::string body) {
  // The body is parsed once, before anything is appended, to see which fields the case names
  // itself. "alert_enabled=1" becomes "alert_enabled=1&alert_email=&alert_detail_password=". An
  // empty body gets no leading "&": the first field is added bare, and the second then finds a
  // body that is no longer empty.
  auto named = platform::http::parseQuery(body);
  for (const char* field : {"alert_email", "alert_detail_password"})
    if (!named.has(field)) body += std::string(body.empty() ? "" : "&") + field + "=";
  return body;
}

// The same while DingTalk is on site-wide: the page adds the robot's two fields.
std::string robotForm(std::string body) {
  // Adds the robot's fields first and leaves the other two to settingsForm(). "dingtalk_enabled=1"
  // becomes
  // "dingtalk_enabled=1&dingtalk_webhook=&dingtalk_secret=&alert_email=&alert_detail_password=".
  // The checkbox is not filled in, so a case that leaves dingtalk_enabled out posts the robot as
  // switched off.
  auto named = platform::http::parseQuery(body);
  for (const char* field : {"dingtalk_webhook", "dingtalk_secret"})
    if (!named.has(field)) body += std::string(body.empty() ? "" : "&") + field + "=";
  return settingsForm(body);
}

DingTalkStandIn::Options robotOptions() {
  DingTalkStandIn::Options o;
  o.hostName = "localhost";  // the site refuses IP literals as robot hosts
  o.secret = kRobotSecret;
  // The robot answers without TLS, which goes together with allow_insecure_webhook in
  // dingtalkOn().
  o.tls = false;
  return o;
}

nlohmann::json dingtalkOn() {
  return {{"enabled", true}, {"allow_insecure_webhook", true}, {"webhook_host_allowlist", {"localhost"}},
          {"timeout_sec", 5}, {"aggregate_window_sec", 0}};
}

// A pack text as a page shows it (HTML-escaped).
std::string text(const std::string& locale, const std::string& key) {
  return platform::view::htmlEscape(packText(locale, key));
}

// The -1 defaults stand for "no row was read" and differ from a stored 0. A check such as
// verifiedAt == 0 therefore also proves that the channel row exists.
struct Settings {
  std::string alertEmail;
  int64_t alertEnabled = -1;
  std::string detailHash;
  bool channel = false;
  int64_t channelEnabled = -1;
  std::string config;
  int64_t verifiedAt = -1;
};

// Reads both tables afresh on each call, so a test sees the state after its last request. A failed
// query or a missing row raises no error here: the fields keep their defaults, and the caller's
// expectations have to notice.
Settings stored(platform::db::Database& db, int64_t userID) {
  Settings s;
  auto row = db.GetRowPrepared("SELECT alert_email, alert_enabled, alert_detail_password FROM tl_users WHERE id=?",
                               {userID});
  if (row && *row) {
    s.alertEmail = platform::db::toString(**row, "alert_email");
    s.alertEnabled = platform::db::toInt64(**row, "alert_enabled");
    s.detailHash = platform::db::toString(**row, "alert_detail_password");
  }
  auto ch = db.GetRowPrepared(
      "SELECT enabled, config_json, verified_at FROM tl_notify_channels WHERE user_id=? AND channel_type='dingtalk'",
      {userID});
  if (ch && *ch) {
    s.channel = true;
    s.channelEnabled = platform::db::toInt64(**ch, "enabled");
    s.config = platform::db::toString(**ch, "config_json");
    s.verifiedAt = platform::db::toInt64(**ch, "verified_at");
  }
  return s;
}

}  // namespace

// DingTalk is on for the whole test, so the page's posts go through robotForm(). After the table
// of cases the test goes on with the same user: the life of verified_at, clearing the password,
// what the page may show, and last the JSON endpoint and anonymous callers.
TEST(AlertSettings, FormCasesSaveOrExplainInThePagesLanguage) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, dingtalkOn());
  auto& db = site->database->db();
  auto u = site->addUser("alice", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // Serves only as a source of webhook addresses here; this test sends nothing to it itself.
  DingTalkStandIn robot(robotOptions());
  const std::string hook = robot.webhook(kToken);
  const std::string otherHook = robot.webhook("tok-another-robot-0000000000000000");
  std::string han20, emoji20;
  // Both strings have 20 characters, the most the form takes, but differ in bytes: 20 x 3 = 60 for
  // the Chinese text and 20 x 4 = 80 for the emoji. The first is saved and the second refused as
  // too long, so bytes are limited apart from characters.
  for (int i = 0; i < 20; ++i) han20 += "密";
  for (int i = 0; i < 20; ++i) emoji20 += "\xF0\x9F\x98\x80";

  auto post = [&](const std::string& body) {
    return site->server.request("POST", "/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}}, robotForm(body));
  };
  // check runs after refused cases as well as saved ones, which is how a refusal is shown to have
  // stored nothing. A null check skips that step.
  struct Case {
    const char* name;
    std::string body;
    const char* errorKey;  // nullptr: saved (302 ?ok=1)
    std::function<void(const Settings&)> check;
  };
  // The order matters. The first case stores alert_enabled 0, so the one-character password posted
  // with alert_enabled=1 must leave it at 0. The emoji case expects no hash, so it has to come
  // before the Chinese one, which stores it. "Robot on without a webhook" is refused only while no
  // webhook is stored, so it precedes "robot saved", which in turn relies on the hash from the
  // Chinese case.
  const Case cases[] = {
      {"checkbox posted as on counts as off", "alert_email=a%40example.com&alert_enabled=on&notify_on_recovery=1",
       nullptr, [](const Settings& s) {
         EXPECT_EQ(s.alertEmail, "a@example.com");
         EXPECT_EQ(s.alertEnabled, 0);
       }},
      {"one-character detail password", "alert_enabled=1&alert_detail_password=a",
       "error_alert_detail_password_invalid", [](const Settings& s) { EXPECT_EQ(s.alertEnabled, 0); }},
      {"21-character detail password", "alert_detail_password=" + std::string(21, 'x'),
       "error_alert_detail_password_invalid", nullptr},
      {"80-byte detail password", "alert_detail_password=" + formEscape(emoji20),
       "error_alert_detail_password_too_long", [](const Settings& s) { EXPECT_EQ(s.detailHash, ""); }},
      {"20 Chinese characters", "alert_enabled=1&alert_detail_password=" + formEscape(han20), nullptr,
       [&](const Settings& s) {
         EXPECT_EQ(s.alertEnabled, 1);
         EXPECT_TRUE(user::VerifyPassword(s.detailHash, han20)) << s.detailHash;
       }},
      {"robot on without a webhook", "dingtalk_enabled=1", "error_dingtalk_webhook_required", nullptr},
      {"secret without the prefix", "dingtalk_enabled=1&dingtalk_webhook=" + formEscape(hook) + "&dingtalk_secret=abc",
       "error_dingtalk_secret_invalid", nullptr},
      {"robot saved", "dingtalk_enabled=1&dingtalk_webhook=" + formEscape(hook) + "&dingtalk_secret=" + kRobotSecret,
       nullptr, [&](const Settings& s) {
         EXPECT_EQ(s.channelEnabled, 1);
         EXPECT_NE(s.config.find(kToken), std::string::npos);
         // A newly saved robot counts as unverified until a connection test succeeds.
         EXPECT_EQ(s.verifiedAt, 0);
         EXPECT_NE(s.detailHash, "") << "a blank detail password field keeps the stored one";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    ASSERT_TRUE(r) << site->server.log();
    // The page answers a refusal by showing itself again with status 200 and the message; only a
    // save redirects. The status alone therefore does not explain a refusal, and the text is
    // checked too.
    if (c.errorKey) {
      EXPECT_EQ(r->status, 200);
      // Used only for the failure output: 300 characters from the error box, or the whole page
      // when there is no such box.
      auto at = r->body.find("alert-danger");
      EXPECT_NE(r->body.find(text("en", c.errorKey)), std::string::npos)
          << (at == std::string::npos ? r->body : r->body.substr(at, 300));
    } else {
      EXPECT_EQ(r->status, 302) << r->body;
      EXPECT_EQ(r->header("Location"), "/user/settings/alerts?ok=1");
    }
    if (c.check) c.check(stored(db, u.id));
  }

  // verified_at survives a save with the same webhook and is reset by a new one or by switching off.
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_notify_channels SET verified_at=1700000000 WHERE user_id=?", {u.id}));
  ASSERT_EQ(post("dingtalk_enabled=1")->status, 302);  // blank webhook keeps the stored one
  EXPECT_EQ(stored(db, u.id).verifiedAt, 1700000000);
  ASSERT_EQ(post("dingtalk_enabled=1&dingtalk_webhook=" + formEscape(otherHook))->status, 302);
  EXPECT_EQ(stored(db, u.id).verifiedAt, 0);
  // The save before has just reset the value to 0. Without setting it again, the check after
  // switching off would pass without proving anything.
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_notify_channels SET verified_at=1700000000 WHERE user_id=?", {u.id}));
  ASSERT_EQ(post("alert_enabled=1")->status, 302);  // robot switched off
  auto off = stored(db, u.id);
  EXPECT_EQ(off.channelEnabled, 0);
  EXPECT_EQ(off.verifiedAt, 0);
  EXPECT_NE(off.config.find("tok-another-robot"), std::string::npos) << "switching off keeps the webhook";

  // Clearing wins over a typed password.
  ASSERT_EQ(post("alert_detail_password=neu&alert_detail_password_clear=1")->status, 302);
  EXPECT_EQ(stored(db, u.id).detailHash, "");

  // The page never shows the secret, the full webhook or the password hash.
  auto page = site->server.get("/user/settings/alerts?ok=1", {{"Cookie", u.cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(text("en", "save_ok")), std::string::npos);
  EXPECT_EQ(page->body.find(kRobotSecret), std::string::npos);
  // Looks for the second token, since that webhook is the one stored by now.
  EXPECT_EQ(page->body.find("tok-another-robot-0000000000000000"), std::string::npos);
  EXPECT_EQ(page->body.find("alert_settings_"), std::string::npos) << "raw key on the page";

  // The JSON endpoint: same rules, JSON answers.
  auto api = site->server.request("POST", "/api/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                                  settingsForm("alert_detail_password=a"));
  ASSERT_TRUE(api);
  // The endpoint reports a refused field with 400, where the page answers 200. settingsForm() is
  // enough here although DingTalk is on: a body without the robot's fields leaves the robot alone.
  EXPECT_EQ(api->status, 400);
  EXPECT_NE(api->body.find(packText("en", "error_alert_detail_password_invalid")), std::string::npos);
  api = site->server.request("POST", "/api/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                             settingsForm("alert_enabled=1"));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  // Compared byte for byte, final newline included. The newline is a separate literal because a
  // raw string would take \n as two characters.
  EXPECT_EQ(api->body, R"({"data":{"message":")" + packText("en", "save_ok") + R"("},"success":true})" "\n");
  // Without a session the endpoint answers 401, while the page further down redirects.
  auto anon = site->server.request("POST", "/api/user/settings/alerts", kForm, "alert_enabled=1");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  auto anonPage = site->server.get("/user/settings/alerts");
  ASSERT_TRUE(anonPage);
  EXPECT_EQ(anonPage->status, 302);
}

// Both tables are written by one save. With the channel table out of reach the save must fail as a
// whole, so the address set beforehand has to survive.
TEST(AlertSettings, AFailedChannelWriteLeavesTheUserColumnsUnchanged) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, dingtalkOn());
  auto& db = site->database->db();
  auto u = site->addUser("bob", 2);
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET alert_email='before@example.com' WHERE id=?", {u.id}));
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // Renamed only after the server is up, so startup still finds the table. tl_users stays
  // writable, which leaves the channel write as the part that fails.
  ASSERT_TRUE(db.UpdatePrepared("RENAME TABLE tl_notify_channels TO tl_notify_channels_gone"));
  auto r = site->server.request("POST", "/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                                robotForm("alert_email=after%40example.com&alert_enabled=1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find(packText("en", "error_db")), std::string::npos) << r->body;
  EXPECT_EQ(stored(db, u.id).alertEmail, "before@example.com");
  ASSERT_TRUE(db.UpdatePrepared("RENAME TABLE tl_notify_channels_gone TO tl_notify_channels"));
}

// A page loaded while DingTalk was off site-wide has no robot fields: saving it after DingTalk was
// switched on changes the rest and leaves the robot as stored. One robot field without the
// other is no form of the page: refused naming the missing one, nothing changes.
TEST(AlertSettings, ABodyWithoutTheRobotsFieldsLeavesTheRobot) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, dingtalkOn());
  auto& db = site->database->db();
  auto u = site->addUser("erin", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  DingTalkStandIn robot(robotOptions());
  auto saved = site->server.request(
      "POST", "/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
      robotForm("dingtalk_enabled=1&dingtalk_webhook=" + formEscape(robot.webhook(kToken)) + "&dingtalk_secret=" +
                kRobotSecret));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 302) << saved->body;
  // The robot is saved and on at this point. Each case below is compared with this snapshot,
  // including the whole config text, so a changed webhook or secret would show.
  const Settings before = stored(db, u.id);
  ASSERT_EQ(before.channelEnabled, 1);

  struct Case {
    const char* path;
    std::string body;
    const char* missing;  // nullptr: saved
  };
  const Case cases[] = {
      {"/user/settings/alerts", settingsForm("alert_email=a%40example.com&alert_enabled=1"), nullptr},
      {"/api/user/settings/alerts", settingsForm("alert_email=b%40example.com"), nullptr},
      {"/api/user/settings/alerts", settingsForm("alert_email=c%40example.com&dingtalk_webhook="), "dingtalk_secret"},
      {"/api/user/settings/alerts", settingsForm("alert_email=c%40example.com&dingtalk_secret="), "dingtalk_webhook"},
      {"/user/settings/alerts", settingsForm("alert_email=c%40example.com&dingtalk_secret="), "dingtalk_webhook"},
  };
  std::string email = before.alertEmail;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = site->server.request("POST", c.path, {kForm[0], {"Cookie", u.cookie}}, c.body);
    ASSERT_TRUE(r);
    auto now = stored(db, u.id);
    EXPECT_EQ(now.channelEnabled, 1);
    EXPECT_EQ(now.config, before.config);
    if (!c.missing) {
      EXPECT_EQ(r->status, std::string(c.path).starts_with("/api/") ? 200 : 302) << r->body;
      email = platform::http::parseQuery(c.body).get("alert_email");
    } else {
      EXPECT_EQ(r->status, 400) << r->body;
      std::string want = packText("en", "error_form_field_missing");
      // Puts the name of the absent field into the message: a body with only dingtalk_webhook must
      // name dingtalk_secret. The pack text has to contain %s, since replace() throws when find()
      // returns npos.
      want.replace(want.find("%s"), 2, c.missing);
      if (std::string(c.path).starts_with("/api/")) {
        // With false as the third argument a body that is not JSON yields a discarded value, so
        // the comparison fails instead of an exception ending the test. The outer parentheses keep
        // the macro from splitting at the commas inside the braces.
        EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false), (nlohmann::json{{"message", want}, {"success", false}}));
      } else {
        EXPECT_NE(r->body.find(platform::view::htmlEscape(want)), std::string::npos) << r->body;
      }
    }
    EXPECT_EQ(now.alertEmail, email);
  }
}

TEST(DingTalkTest, SendsOneSignedMessageAndMarksTheRobotVerified) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, dingtalkOn());
  auto& db = site->database->db();
  auto u = site->addUser("carol", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  DingTalkStandIn robot(robotOptions());
  // The body is empty: the endpoint works from the stored robot, not from posted values. What was
  // saved before each call decides the result.
  auto test = [&] {
    return site->server.request("POST", "/api/user/dingtalk/test", {kForm[0], {"Cookie", u.cookie}}, "");
  };

  // Nothing saved yet.
  auto none = test();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_NE(none->body.find(packText("en", "error_dingtalk_webhook_required")), std::string::npos) << none->body;

  // Saved with the robot's own switch off: the test still sends.
  ASSERT_EQ(site->server
                .request("POST", "/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                         settingsForm("dingtalk_enabled=1&dingtalk_webhook=" + formEscape(robot.webhook(kToken)) +
                                      "&dingtalk_secret=" + kRobotSecret))
                ->status,
            302);
  ASSERT_EQ(site->server.request("POST", "/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}}, settingsForm(""))->status,
            302);
  // Taken before the request as the lower bound for verified_at. Both are whole seconds, so they
  // may be equal.
  int64_t before = std::time(nullptr);
  auto ok = test();
  ASSERT_TRUE(ok) << site->server.log();
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto j = nlohmann::json::parse(ok->body);
  EXPECT_EQ(j["success"], true);
  int64_t at = j["data"]["verified_at"].get<int64_t>();
  EXPECT_GE(at, before);
  // Rebuilt from the parsed time, so the answer may hold nothing beyond verified_at and success.
  EXPECT_EQ(ok->body, R"({"data":{"verified_at":)" + std::to_string(at) + R"(},"success":true})" "\n");
  auto reqs = robot.requests();
  // Exactly one: a repeated send would fail here even if the answer looked right.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signatureOK);
  EXPECT_EQ(reqs[0].param("access_token"), kToken);
  EXPECT_EQ(stored(db, u.id).verifiedAt, at);

  // A robot that refuses: the message names the failure, never the access token.
  testsupport::DingTalkReply refused;
  // The refusal carries the access token inside its own errmsg. Passing that text on unchanged
  // would reveal the token, which the last check on this answer rules out.
  refused.body = R"({"errcode":310000,"errmsg":"sign not match, more: [https://127.0.0.1/robot/send?access_token=)" +
                 std::string(kToken) + R"(]"})";
  robot.script({refused});
  auto failed = test();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  EXPECT_NE(failed->body.find(packText("en", "error_dingtalk_test_failed")), std::string::npos) << failed->body;
  EXPECT_EQ(failed->body.find(kToken), std::string::npos) << failed->body;

  // DingTalk switched off for the site (the runtime file is followed while running).
  auto offSettings = dingtalkOn();
  offSettings["enabled"] = false;
  writeRuntime(*site, offSettings);
  auto off = test();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 400);
  EXPECT_NE(off->body.find(packText("en", "error_dingtalk_disabled")), std::string::npos) << off->body;
  // One successful send and one refused make two. The call made while DingTalk was off added none,
  // so it was refused before anything reached the robot.
  EXPECT_EQ(robot.requests().size(), 2u);

  auto anon = site->server.request("POST", "/api/user/dingtalk/test", kForm, "");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST(HelpDingTalk, PublicPageInBothLanguages) {
  // The language switch is turned on in the site's settings so that wq_locale in the address can
  // choose the page's language.
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  for (const char* locale : {"en", "zh-cn"}) {
    SCOPED_TRACE(locale);
    auto r = site->server.get(std::string("/help/dingtalk?wq_locale=") + locale);
    ASSERT_TRUE(r);
    // The language choice may be answered with a redirect that sets a cookie. The request helper's
    // answer is then followed by hand, with that cookie and without the query; a direct 200 is
    // used as it is.
    if (r->status == 302) r = site->server.get("/help/dingtalk", {{"Cookie", cookieHeader(*r)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(packText(locale, "help_dingtalk_title")), std::string::npos);
    EXPECT_NE(r->body.find("href=\"/user/settings/alerts\""), std::string::npos);
    EXPECT_EQ(r->body.find("help_dingtalk_"), std::string::npos) << "raw key on the page";
  }
}

// The detail password guards the share pages whatever DingTalk's state: with DingTalk off
// site-wide the page offers it and both the page and the API store or clear it, never answering
// "saved" for a password they dropped. The input takes the rule's limits.
TEST(AlertSettings, DetailPasswordIsStoredWhileDingTalkIsOff) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, {{"enabled", false}});
  auto& db = site->database->db();
  auto u = site->addUser("dora", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  auto page = site->server.get("/user/settings/alerts", {{"Cookie", u.cookie}});
  ASSERT_TRUE(page);
  // With DingTalk off the page leaves the robot's fields out, so a body from settingsForm() is
  // what this page really posts.
  EXPECT_EQ(page->body.find("name=\"dingtalk_webhook\""), std::string::npos);
  EXPECT_NE(page->body.find(R"(name="alert_detail_password" autocomplete="new-password" minlength="2" maxlength="20">)"),
            std::string::npos)
      << page->body;

  struct Case {
    const char* path;
    std::string body;
    std::string password;  // the one stored afterwards, "" for none
  };
  // "pa" and the 20 letters sit exactly on the limits of 2 and 20. Each clearing case follows one
  // that stores a password, so an empty hash afterwards means it was removed, not that it never
  // existed.
  const Case cases[] = {
      {"/user/settings/alerts", "alert_detail_password=pa", "pa"},
      {"/user/settings/alerts", "alert_detail_password_clear=1", ""},
      {"/api/user/settings/alerts", "alert_detail_password=" + std::string(20, 'q'), std::string(20, 'q')},
      {"/api/user/settings/alerts", "alert_detail_password=neu&alert_detail_password_clear=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = site->server.request("POST", c.path, {kForm[0], {"Cookie", u.cookie}}, settingsForm(c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::string(c.path).starts_with("/api/") ? 200 : 302) << r->body;
    auto hash = stored(db, u.id).detailHash;
    if (c.password.empty()) {
      EXPECT_EQ(hash, "");
    } else {
      EXPECT_TRUE(user::VerifyPassword(hash, c.password)) << hash;
    }
  }
  // The rule holds there too.
  auto bad = site->server.request("POST", "/api/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                                  settingsForm("alert_detail_password=" + std::string(21, 'x')));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find(packText("en", "error_alert_detail_password_invalid")), std::string::npos) << bad->body;

  // A robot sent from a page loaded before DingTalk was switched off cannot be stored: never
  // "saved", and the rest of that post is not stored either.
  for (const char* path : {"/api/user/settings/alerts", "/user/settings/alerts"}) {
    // One filled field is enough for the refusal: first a webhook without a secret, then a secret
    // without a webhook.
    for (const char* robot : {"dingtalk_webhook=https%3A%2F%2Foapi.dingtalk.com%2Frobot%2Fsend%3Faccess_token%3Dabc&dingtalk_secret=",
                              "dingtalk_webhook=&dingtalk_secret=SECabc"}) {
      SCOPED_TRACE(std::string(path) + " " + robot);
      // The table above ended by clearing the password, so this is empty, and storing "other"
      // would show as a hash.
      const std::string before = stored(db, u.id).detailHash;
      auto dropped = site->server.request("POST", path, {kForm[0], {"Cookie", u.cookie}},
                                          settingsForm(std::string(robot) + "&dingtalk_enabled=1&alert_detail_password=other"));
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->status, std::string(path).starts_with("/api/") ? 400 : 200) << dropped->body;
      // From "webhook" on: the page escapes the apostrophe before it.
      const std::string text = packText("en", "error_dingtalk_off_not_saved");
      // The message must contain "webhook": substr() throws when find() returns npos.
      EXPECT_NE(dropped->body.find(text.substr(text.find("webhook"))), std::string::npos) << dropped->body;
      EXPECT_EQ(stored(db, u.id).detailHash, before);
    }
  }
  // A stale page whose robot fields were left empty saves the rest.
  auto blank = site->server.request("POST", "/api/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                                    settingsForm("dingtalk_webhook=&dingtalk_secret=&alert_detail_password=pa"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 200) << blank->body;

  // A stored password closes the owner's share pages.
  auto r = site->server.request("POST", "/user/settings/alerts", {kForm[0], {"Cookie", u.cookie}},
                                settingsForm("alert_detail_password=lock"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302);
  // The monitor is created here and its id goes into the signed token, so the link itself is valid
  // and only the password stands in the way.
  std::string share = "/share/monitor?t=" + signedShareToken(u.id, addMonitor(db, u.id, "Shop", "https://shop.example/"));
  // No cookie goes along, so the server sees a stranger and not the owner, and must offer the
  // unlock form.
  auto visitor = site->server.get(share);
  ASSERT_TRUE(visitor);
  EXPECT_NE(visitor->body.find(R"(action="/share/unlock")"), std::string::npos) << "the page opened without the password";
}
