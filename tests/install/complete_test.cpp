/*
 * Runs the wizard's final step against a real test database and checks what it leaves behind: one
 * administrator row, a rewritten config.json, the lock file and the restart marker. Refused or
 * failed installs must leave no lock, and simultaneous ones must produce a single winner. The
 * remaining tests cover the helpers for the site address and the site secret, which need no
 * database.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/migrations.h"
#include "install/complete.h"
#include "install/restart.h"
#include "support/test_db.h"
#include "user/password.h"
#include "wizard_fixture.h"

namespace {

using wizardtest::WizardTest;

// Gives each test its own database and site folder, so a test may alter tables or lock the wizard
// without touching the others.
class CompleteTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    // The restart hook is replaced before anything can install, so the test process is not
    // restarted. Its false is what the answer later reports as auto_restart.
    install::setInstallSelfRestartForTests([] { return false; });
    if (!testsupport::testDBServerOptions()) GTEST_SKIP() << testsupport::kNoTestDB;
    auto made = testsupport::TestDatabase::create(true);
    ASSERT_TRUE(made) << made.error().message;
    tdb = std::move(*made);
    const auto& o = tdb->options();
    // The secret begins with a placeholder, so a successful install has to replace it. Doubled
    // braces are literal ones in the fmt string.
    write("config.json",
          fmt::format(R"({{"app":{{"item_url_secret":"CHANGE_MEplease"}},"database":{{"host":"{}","port":"{}","user":"{}","password":"{}","database":"{}"}}}})",
                      o.host, o.port, o.user, o.password, tdb->name()));
    write("migrations/0001_first.mysql.sql", "SELECT 1;");
  }
  wizardtest::Answer postInstall(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", "/api/install", body, headers);
  }
  // A failed query gives -1, which cannot be mistaken for an expected count of 0 or 1.
  int64_t users() {
    auto v = tdb->db().GetOnePrepared("SELECT COUNT(*) FROM tl_users");
    return v ? platform::db::toInt64(*v) : -1;
  }

  std::unique_ptr<testsupport::TestDatabase> tdb;
};

TEST_F(CompleteTest, CreatesTheAdministratorAndLocksTheWizard) {
  auto ans = postInstall(R"({"admin_username":"  boss  ","admin_password":"Str0ng-pass","admin_email":"b@example.test",)"
                     R"("site_url":"HTTPS://Mon.Example.test/base///?q=1#f"})");
  ASSERT_EQ(ans.status, 200);
  EXPECT_EQ(ans.header.get("Content-Type"), "application/json");
  EXPECT_EQ(ans.body.find("Str0ng-pass"), std::string::npos);
  auto j = ans.json();
  ASSERT_EQ(j["success"], true) << ans.body;
  EXPECT_EQ(j["message"], "Installation completed successfully.");
  EXPECT_EQ(j["data"]["username"], "boss");
  EXPECT_EQ(j["data"]["email"], "b@example.test");
  EXPECT_EQ(j["data"]["database_type"], "MySQL");
  EXPECT_EQ(j["data"]["database_name"], tdb->name());
  // The scheme is lowered but the host keeps its case, the run of slashes shrinks to one, and
  // query and fragment are dropped.
  EXPECT_EQ(j["data"]["site_url"], "https://Mon.Example.test/base/");
  EXPECT_EQ(j["data"]["auto_restart"], false);

  auto row = tdb->db().GetRowPrepared("SELECT id, username, password, role, status, reg_ip FROM tl_users");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(platform::db::toInt64(**row, "id"), j["data"]["user_id"].get<int64_t>());
  EXPECT_EQ(platform::db::toString(**row, "username"), "boss");
  std::string hash = platform::db::toString(**row, "password");
  // "$2" opens a bcrypt hash, so the password was not stored as typed.
  EXPECT_TRUE(hash.starts_with("$2")) << hash;
  EXPECT_TRUE(user::VerifyPassword(hash, "Str0ng-pass"));
  EXPECT_EQ(platform::db::toInt64(**row, "role"), 1);
  EXPECT_EQ(platform::db::toInt64(**row, "status"), 1);
  EXPECT_EQ(platform::db::toString(**row, "reg_ip"), "127.0.0.1");

  auto cfg = core::LoadConfig("config.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->admin.username, "boss");
  EXPECT_EQ(cfg->admin.site_url, "https://Mon.Example.test/base/");
  // 55 is the 7 characters of "tilvar_" plus 48 random ones.
  EXPECT_EQ(cfg->app.item_url_secret.size(), 55u);
  EXPECT_TRUE(cfg->app.item_url_secret.starts_with("tilvar_"));
  // The search starts at index 7, behind the prefix, and accepts only letters, digits, "-" and
  // "_", which need no escaping in an address.
  EXPECT_EQ(cfg->app.item_url_secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 7),
            std::string::npos);
  EXPECT_TRUE(exists("cache/install.lock"));
  EXPECT_TRUE(exists("cache/need_restart"));
  // The install records the one migration file in the site folder as version 1.
  auto stamped = tdb->db().GetOnePrepared("SELECT COUNT(*) FROM tl_schema_migrations WHERE version = 1");
  ASSERT_TRUE(stamped);
  EXPECT_EQ(platform::db::toInt64(*stamped), 1);

  // A different username shows that the lock refuses the second install, not a clash of names.
  auto again = postInstall(R"({"admin_username":"other","admin_password":"Str0ng-pass","admin_email":"o@x.test"})");
  EXPECT_EQ(again.body,
            "{\"message\":\"System is already installed. To reinstall, remove ./cache/install.lock first.\","
            "\"success\":false}\n");
  EXPECT_EQ(users(), 1);
}

TEST_F(CompleteTest, RefusalsLeaveNothingBehind) {
  std::string before = read("config.json");
  struct Case {
    // An empty error means the answer must have no such field; "*" leaves the field unchecked.
    std::string body;
    std::string message, error;
  };
  // A blank username counts as missing, and a number as password is a malformed request, not
  // converted to text. "password1" is long enough but still refused as too simple.
  std::vector<Case> cases = {
      {R"({"admin_username":"   ","admin_password":"Str0ng-pass","admin_email":"a@x.test"})",
       "Admin information is incomplete", ""},
      {R"({"admin_username":"a","admin_password":"Str0ng-pass","admin_email":""})", "Admin information is incomplete",
       ""},
      {R"({"admin_username":"a","admin_password":12345678,"admin_email":"a@x.test"})", "Invalid request parameters",
       "*"},
      {"", "Invalid request parameters", "*"},
      {R"({"admin_username":"a","admin_password":"12345","admin_email":"a@x.test"})", "加密密码失败",
       "密码至少 6 位"},
      {R"({"admin_username":"a","admin_password":"password1","admin_email":"a@x.test"})", "加密密码失败",
       "密码过于简单，请换一个更安全的密码"},
  };
  for (const auto& c : cases) {
    auto j = postInstall(c.body).json();
    EXPECT_EQ(j["success"], false) << c.body;
    EXPECT_EQ(j["message"], c.message) << c.body;
    if (c.error.empty()) {
      EXPECT_FALSE(j.contains("error")) << c.body;
    } else if (c.error != "*") {
      EXPECT_EQ(j["error"], c.error) << c.body;
    }
  }
  // Checked after all the refusals together: no user, an unchanged config and no lock that would
  // block a later valid attempt.
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(read("config.json"), before);
  EXPECT_FALSE(exists("cache/install.lock"));

  ASSERT_TRUE(tdb->db().InsertPrepared("INSERT INTO tl_users (username, email) VALUES ('taken', 't@x.test')"));
  // The name is trimmed before the lookup, so " taken " collides with the stored row.
  auto taken = postInstall(R"({"admin_username":" taken ","admin_password":"Str0ng-pass","admin_email":"n@x.test"})");
  EXPECT_EQ(taken.json()["message"], "Admin username already exists");
}

TEST_F(CompleteTest, SimultaneousInstallsMakeOneAdministrator) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<wizardtest::Answer> answers(20);
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] {
      answers[i] = postInstall(fmt::format(
          R"({{"admin_username":"admin{}","admin_password":"Str0ng-pass","admin_email":"a{}@x.test"}})", i, i));
    });
  for (auto& t : ts) t.join();
  // Names and addresses all differ, so uniqueness in the table cannot pick the winner. The other
  // 19 must be told that the system is already installed.
  int ok = 0;
  for (const auto& a : answers) {
    if (a.json()["success"] == true) ++ok;
    else EXPECT_EQ(a.json()["message"], "System is already installed. To reinstall, remove ./cache/install.lock first.");
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(users(), 1);
}

TEST_F(CompleteTest, ALongForwardedAddressIsStoredWhole) {
  // From a proxy on loopback, longer than any short-string buffer (and already canonical).
  const std::string addr = "2001:db8:1234:5678:9abc:def0:1234:5678";
  // The spaces around the header value must be trimmed before the address is stored.
  auto ans = postInstall(R"({"admin_username":"boss","admin_password":"Str0ng-pass","admin_email":"b@x.test"})",
                         {{"X-Real-IP", " " + addr + " "}});
  ASSERT_EQ(ans.json()["success"], true) << ans.body;
  auto ip = tdb->db().GetOnePrepared("SELECT reg_ip FROM tl_users");
  ASSERT_TRUE(ip);
  EXPECT_EQ(platform::db::toString(*ip), addr);
}

TEST_F(CompleteTest, AFailedInsertGivesTheLockBack) {
  // Without this column the administrator's insert fails after the request has passed its checks.
  // The lock must then be gone, or the wizard could not be tried again.
  ASSERT_TRUE(tdb->db().UpdatePrepared("ALTER TABLE tl_users DROP COLUMN reg_ip"));
  auto ans = postInstall(R"({"admin_username":"boss","admin_password":"Str0ng-pass","admin_email":"b@x.test"})");
  EXPECT_EQ(ans.json()["message"], "Failed to create admin account") << ans.body;
  EXPECT_FALSE(exists("cache/install.lock"));
}

TEST(SiteURL, Normalise) {
  struct Case {
    std::string in, want;
  };
  // Credentials are dropped, a port is kept, a space becomes %20 and the path ends in one slash.
  // Another scheme, no scheme or no host gives an empty string.
  std::vector<Case> cases = {
      {"HTTPS://Host.Example:8443/a/b///?x=1#y", "https://Host.Example:8443/a/b/"},
      {"http://user:pw@example.test", "http://example.test/"},
      {"  http://example.test/  ", "http://example.test/"},
      {"http://example.test/a b", "http://example.test/a%20b/"},
      {"ftp://example.test/", ""},
      {"example.test", ""},
      {"https:///path", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(install::NormalizeInstallSiteURL(c.in), c.want) << c.in;
}

// Sources are added from weakest to strongest, so each step shows one overriding the last: Host,
// forwarded headers, Referer, Origin, then a valid given address. An invalid given one is passed
// over.
TEST(SiteURL, FromTheRequest) {
  auto r = platform::http::Request::make("POST", "/api/install");
  r.host = "internal:8282";
  EXPECT_EQ(install::ResolveInstallSiteURL(r, "ftp://x"), "http://internal:8282/");
  r.header.set("X-Forwarded-Proto", "HTTPS");
  // Only the first entry of the list counts, trimmed of its spaces.
  r.header.set("X-Forwarded-Host", " mon.example.test , proxy.local");
  EXPECT_EQ(install::ResolveInstallSiteURL(r, ""), "https://mon.example.test/");
  // The Referer supplies just scheme and host; its path is dropped, while a given address keeps
  // its own.
  r.header.set("Referer", "http://ref.example.test/install?x=1");
  EXPECT_EQ(install::ResolveInstallSiteURL(r, ""), "http://ref.example.test/");
  r.header.set("Origin", "https://origin.example.test");
  EXPECT_EQ(install::ResolveInstallSiteURL(r, "bare-host"), "https://origin.example.test/");
  EXPECT_EQ(install::ResolveInstallSiteURL(r, "http://given.test/x/"), "http://given.test/x/");
}

TEST(SiteSecret, PlaceholdersAndGeneration) {
  // Blank values count as unset, and a placeholder is recognised inside a longer value too, as in
  // "my-changeme".
  for (std::string v : {"", "  ", "CHANGE_MEsoon", "please-change-this", "my-changeme", "YOUR_TOKEN",
                        "default_secret_1", "morlatch_change_me"})
    EXPECT_TRUE(install::siteSecretNeedsGenerate(v)) << v;
  EXPECT_FALSE(install::siteSecretNeedsGenerate("k3pt-secret-value"));
  auto a = install::generateRandomString(48);
  // The argument is the length of the resulting text, not a number of random bytes.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_NE(a, install::generateRandomString(48));
}

}  // namespace
