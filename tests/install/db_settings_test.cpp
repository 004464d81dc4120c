/*
 * Checks how the install endpoints show, merge, save and test the database settings, calling the
 * install functions directly where an HTTP answer would hide the detail. A test usually puts a
 * config.json in place, sends requests through the fixture's call() or postJSON(), then compares
 * the answer and often the file on disk. For check-config the path runs from the posted body
 * through decoding and merging to the saved file, and only then to a connection attempt. So an
 * answer can report a failed connection although the file has already changed. Tests that compare
 * the file before and after a request load it once beforehand, because loading can itself rewrite
 * it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_mysql.h"
#include "install/db_settings.h"
#include "platform/json/json.h"
#include "support/test_db.h"
#include "wizard_fixture.h"

namespace {

using wizardtest::WizardTest;

// Compared as raw text, so the key order and the final newline are part of what is checked.
constexpr const char* kRefusal =
    "{\"error_code\":403,\"message\":\"System is already installed. Install APIs are disabled.\",\"success\":false}\n";

// No config.json is written here, so the values in the answer are defaults. The port is expected
// as a string, as it is in config.json.
TEST_F(WizardTest, DatabaseOptionsWithoutConfigShowDefaults) {
  auto ans = call("GET", "/api/install/database-options");
  ASSERT_EQ(ans.status, 200);
  EXPECT_EQ(ans.header.get("Content-Type"), "application/json");
  EXPECT_EQ(ans.body,
            "{\"database_type\":\"mysql\",\"mysql\":{\"database\":\"tilvar\",\"has_password\":false,\"host\":\"127.0.0."
            "1\",\"port\":\"3306\",\"user\":\"root\"},\"success\":true}\n");
}

TEST_F(WizardTest, DatabaseOptionsNeverSendThePassword) {
  write("config.json", R"({"database":{"host":"db.example","user":"","password":"s3cret!","database":"site"}})");
  auto ans = call("GET", "/api/install/database-options");
  // Searching the raw body finds the password under any key and at any depth, which a check of one
  // field would not.
  EXPECT_EQ(ans.body.find("s3cret"), std::string::npos);
  auto j = ans.json();
  EXPECT_EQ(j["mysql"]["has_password"], true);
  // The stored user is empty, so the answer falls back to root, while the configured host comes
  // through unchanged.
  EXPECT_EQ(j["mysql"]["user"], "root");
  EXPECT_EQ(j["mysql"]["host"], "db.example");
  EXPECT_FALSE(j["mysql"].contains("password"));

  // A password made only of blanks counts as not set.
  write("config.json", R"({"database":{"password":"   "}})");
  EXPECT_EQ(call("GET", "/api/install/database-options").json()["mysql"]["has_password"], false);
}

// Every row is decoded, merged into the same stored settings and read back from disk. A blank db_*
// value gives way to its short name, and a blank short name to the stored value: with db_host "
// " and host "  db2  " the saved host is "db2". Hosts are trimmed, but a password that holds more
// than blanks keeps its spaces.
TEST_F(WizardTest, PostedSettingsAreMergedAsTheWizardRules) {
  write("config.json", R"({"database":{"host":"old","port":"3307","user":"u0","password":"keep","database":"d0"}})");
  ASSERT_TRUE(core::LoadConfig("config.json"));
  // The port stands last with a default, so only a row that changes it has to name it.
  struct Case {
    std::string body;
    std::string host, user, password;
    std::string port = "3307";
  };
  std::vector<Case> cases = {
      {R"({"db_host":"db1","host":"db2","db_pass":"p1"})", "db1", "u0", "p1"},
      {R"({"db_host":"   ","host":"  db2  ","password":"p2"})", "db2", "u0", "p2"},
      {R"({"db_pass":"   ","password":"alt"})", "old", "u0", "alt"},
      {R"({"db_pass":"","password":"  "})", "old", "u0", "keep"},
      {R"({"db_pass":"  spaced  ","DB_USER":"u1"})", "old", "u1", "  spaced  "},
      // The stored password stays only with the server and account it was typed for.
      {R"({"db_host":"old","db_port":"3307","db_user":"u0"})", "old", "u0", "keep"},
      {R"({"db_host":"elsewhere.example"})", "elsewhere.example", "u0", ""},
      {R"({"db_port":"3308"})", "old", "u0", "", "3308"},
      {R"({"db_user":"u1","db_pass":"  "})", "old", "u1", ""},
  };
  for (const auto& c : cases) {
    auto cfg = core::LoadConfig("config.json");
    ASSERT_TRUE(cfg);
    // The row before has saved its result into config.json, so the loaded values are reset here.
    // Without this the second row would start from host db1 and password p1.
    cfg->database = {.host = "old", .port = "3307", .user = "u0", .password = "keep", .database = "d0"};
    auto body = install::decodeInstallDBBody(c.body);
    ASSERT_TRUE(body) << c.body;
    ASSERT_TRUE(install::applyInstallDatabaseJSON(&*cfg, *body)) << c.body;
    // Reading the file again proves that the merge was saved, not just made in memory.
    auto saved = core::LoadConfig("config.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->database.host, c.host) << c.body;
    EXPECT_EQ(saved->database.user, c.user) << c.body;
    EXPECT_EQ(saved->database.password, c.password) << c.body;
    EXPECT_EQ(saved->database.port, c.port) << c.body;
  }
}

// Bodies that fail to decode still get status 200; the failure shows in success, message and
// error, and config.json must stay as it was, byte for byte.
TEST_F(WizardTest, CheckConfigBodiesThatCannotBeSaved) {
  write("config.json", R"({"database":{"host":"127.0.0.1","port":"1","user":"x","database":"d"}})");
  ASSERT_TRUE(core::LoadConfig("config.json"));  // completes the file once
  // Taken after the load, since a copy from before it could differ even if the requests wrote
  // nothing.
  std::string before = read("config.json");
  // In order: a port given as a number instead of a string, no body at all, an array in place of
  // an object, and text that breaks off before a value.
  for (std::string body : {R"({"db_port":3306})", "", "[1]", "{\"db_host\":"}) {
    auto ans = postJSON("/api/install/check-config", body);
    ASSERT_EQ(ans.status, 200);
    auto j = ans.json();
    EXPECT_EQ(j["success"], false) << body;
    EXPECT_EQ(j["message"], "Failed to save database choice") << body;
    EXPECT_TRUE(j.contains("error")) << body;
  }
  EXPECT_EQ(read("config.json"), before);
}

// The wizard's saves keep an operator's trusted proxies as written, and a file the wizard makes
// from nothing leaves the key out, so the defaults apply.
TEST_F(WizardTest, CheckConfigKeepsTrustedProxiesAndAddsNone) {
  write("config.json", R"({"server":{"trusted_proxies":["10.0.0.5"]},)"
                       R"("database":{"host":"127.0.0.1","port":"1","user":"x","database":"d"}})");
  // The answer is ignored, because the save does not depend on whether a server can be reached on
  // port 1.
  postJSON("/api/install/check-config", R"({"db_name":"other"})");
  auto kept = platform::json::Parse(read("config.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["database"]["database"], "other") << "the save happened";
  EXPECT_EQ(platform::json::Marshal((*kept)["server"]["trusted_proxies"]), R"(["10.0.0.5"])");

  // With the file gone, the next POST has to build a whole config from defaults plus the posted
  // port.
  std::filesystem::remove(dir->path() / "config.json");
  postJSON("/api/install/check-config", R"({"db_port":"1"})");
  auto made = platform::json::Parse(read("config.json"));
  ASSERT_TRUE(made);
  // Shows that the server section was written, so the missing key below is not just the result of
  // a missing section.
  EXPECT_TRUE((*made)["server"].contains("port"));
  EXPECT_FALSE((*made)["server"].contains("trusted_proxies"));
}

// The wizard's own pack text (the site's packs are not loaded in install mode).
std::string wizardText(const std::string& lang, const std::string& key) {
  // Reads the pack from the source tree. An unreadable file, broken JSON and an unknown key all
  // give "", so callers must check for an empty text before they compare with it.
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/site/language/" + lang + "/install.json");
  // The false turns parse exceptions off; bad input then gives a discarded value, for which
  // is_object() is false.
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains(key) ? j[key].get<std::string>() : "";
}

// The message stays in English whatever the language; only the error text follows ?lang=.
TEST_F(WizardTest, BodyErrorsNameTheFieldInTheWizardsLanguage) {
  copySource("site/language", "language");
  write("config.json", R"({"database":{"host":"127.0.0.1","port":"1","user":"x","database":"d"}})");
  ASSERT_TRUE(core::LoadConfig("config.json"));
  std::string before = read("config.json");
  // The kind ends a text key in both uses: after "install.server.json_kind_" when a field is
  // named, otherwise straight after "install.server.".
  struct Case {
    std::string path, body, message;
    std::string field, kind;  // no field: the key of the whole-body error
  };
  const Case cases[] = {
      {"/api/install/check-config", R"({"db_host":"h","db_port":3306})", "Failed to save database choice", "db_port",
       "string"},
      {"/api/install/check-config", "[1]", "Failed to save database choice", "", "error_json_object"},
      {"/api/install/check-config", "", "Failed to save database choice", "", "error_bad_json"},
      {"/api/install", R"({"admin_username":"a","admin_password":12345678,"admin_email":"a@x.test"})",
       "Invalid request parameters", "admin_password", "string"},
      {"/api/install", R"({"admin_username":"a",)", "Invalid request parameters", "", "error_bad_json"},
  };
  for (const std::string lang : {"en", "zh-cn"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(lang + " " + c.path + " " + c.body);
      std::string want;
      if (c.field.empty()) {
        want = wizardText(lang, "install.server." + c.kind);
      } else {
        // The template holds two %s, the field first and the kind second, and each replace fills
        // the first one left. For db_port the name goes in first, then the pack's word for
        // "string". A translation with the two swapped would not match, and one lacking a %s would
        // make replace throw.
        want = wizardText(lang, "install.server.error_json_field");
        std::string kind = wizardText(lang, "install.server.json_kind_" + c.kind);
        ASSERT_FALSE(kind.empty());
        want.replace(want.find("%s"), 2, c.field);
        want.replace(want.find("%s"), 2, kind);
      }
      // Without this, a key missing from the pack could match an empty error and pass.
      ASSERT_FALSE(want.empty());
      auto j = postJSON(c.path + "?lang=" + lang, c.body).json();
      EXPECT_EQ(j["success"], false);
      EXPECT_EQ(j["message"], c.message);
      EXPECT_EQ(j["error"], want);
    }
  }
  // Covers both languages and every row. The first row also has a usable db_host, so an unchanged
  // file shows that a body with one bad field is not saved in part.
  EXPECT_EQ(read("config.json"), before);
}

TEST_F(WizardTest, CheckConfigWithoutConfigFile) {
  auto get = call("GET", "/api/install/check-config");
  auto j = get.json();
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["message"], "Failed to read config file");
  // A missing and a broken file share the same message; this flag tells them apart, true here and
  // false for the broken file below.
  EXPECT_EQ(j["config_missing"], true);

  // A POST not declared as JSON is refused and writes nothing.
  auto post = call("POST", "/api/install/check-config", R"({"db_port":"1"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(post.status, 400);
  EXPECT_FALSE(exists("config.json"));

  // A broken file is reported, not replaced.
  write("config.json", "{broken");
  auto broken = postJSON("/api/install/check-config", R"({"db_host":"x"})");
  EXPECT_EQ(broken.json()["message"], "Failed to read config file");
  EXPECT_EQ(broken.json()["config_missing"], false);
  EXPECT_EQ(read("config.json"), "{broken");
}

// Starts without a config.json of its own, so the POST must create the file, fill in the rest from
// defaults and reach the real test server.
TEST_F(WizardTest, CheckConfigSavesPostedSettingsPrivatelyAndConnects) {
  TILVAR_TEST_DB(tdb, false);
  const auto& o = tdb->options();
  // The doubled braces are fmt escapes for the single braces of the JSON object.
  std::string body = fmt::format(R"({{"db_host":"{}","db_port":"{}","db_user":"{}","db_pass":"{}","db_name":"{}"}})",
                                 o.host, o.port, o.user, o.password, tdb->name());
  // The media type must be recognised in mixed case and with a charset parameter behind it.
  auto ans = call("POST", "/api/install/check-config", body, {{"Content-Type", "Application/JSON; charset=UTF-8"}});
  ASSERT_EQ(ans.status, 200);
  EXPECT_EQ(ans.body, fmt::format("{{\"database_name\":\"{}\",\"database_type\":\"MySQL\",\"message\":\"MySQL "
                                  "configuration OK, connection successful\",\"success\":true}}\n",
                                  tdb->name()));
  struct stat st {};
  ASSERT_EQ(::stat("config.json", &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, because it holds
  // the password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = core::LoadConfig("config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->database.database, tdb->name());
  EXPECT_EQ(saved->database.password, o.password);
  // None of these values were posted; they show that the save writes a complete config and not
  // only the database section.
  EXPECT_EQ(saved->server.host, "0.0.0.0");
  EXPECT_EQ(saved->server.port, 8282);
  EXPECT_FALSE(saved->ipgeo.v4_xdb_path.empty());

  // A later GET tests the stored settings.
  EXPECT_EQ(call("GET", "/api/install/check-config").json()["success"], true);
}

TEST_F(WizardTest, PostsFromOtherPagesAreRefusedAndChangeNothing) {
  write("config.json", R"({"database":{"host":"127.0.0.1","port":"1","user":"x","password":"pw","database":"d"}})");
  ASSERT_TRUE(core::LoadConfig("config.json"));
  std::string before = read("config.json");
  struct Case {
    const char* name;
    const char* contentType;  // nullptr: none
    const char* origin;       // nullptr: none
    int status;
  };
  // A wrong or absent type gives 400, and a foreign origin sent with a proper JSON type gives 403.
  // The type is matched as a whole, so neither a parameter nor a +json suffix is enough. For the
  // origin the port counts but letter case does not: localhost:9999 is refused and LocalHost is
  // let in. The text "null" is a header that is sent, unlike nullptr, which leaves the header out.
  const Case cases[] = {
      {"a JSON type hidden in a parameter", "text/plain; x=application/json", nullptr, 400},
      {"a form", "application/x-www-form-urlencoded", nullptr, 400},
      {"no type", nullptr, nullptr, 400},
      {"a JSON suffix type", "application/json-patch+json", nullptr, 400},
      {"another site", "application/json", "https://attacker.example", 403},
      {"another port", "application/json", "http://localhost:9999", 403},
      {"an opaque origin", "application/json", "null", 403},
      {"the page itself", "Application/JSON; charset=utf-8", "http://LocalHost", 200},
      {"no origin", "application/json", nullptr, 200},
  };
  for (const char* path : {"/api/install/check-config", "/api/install/import-database", "/api/install"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      std::vector<std::pair<std::string, std::string>> h;  // the request's host is "localhost"
      if (c.contentType) h.emplace_back("Content-Type", c.contentType);
      if (c.origin) h.emplace_back("Origin", c.origin);
      // An empty object: admitted requests fail later (no database), changing nothing either.
      auto ans = call("POST", path, "{}", h);
      EXPECT_EQ(ans.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(ans.header.get("Content-Type"), "application/json");
        EXPECT_EQ(ans.json()["success"], false);
        // The body repeats the HTTP status as its error code.
        EXPECT_EQ(ans.json()["error_code"], c.status);
      }
      EXPECT_EQ(read("config.json"), before);
      EXPECT_FALSE(exists("cache/install.lock"));
    }
  }
}

// Covers both ways a server can ask for the password in clear: naming that plugin in its greeting,
// or switching to it after a greeting that names another.
TEST_F(WizardTest, NoPasswordReachesAServerThatAsksForItInClear) {
  for (const char* greeting : {"mysql_native_password", "mysql_clear_password"}) {
    SCOPED_TRACE(greeting);
    // Stored for another server: a blank password moved to the new one sends nothing of it.
    wizardtest::FakeMySQL fake(greeting);
    // Written anew for each greeting, because the first POST below removes the stored password
    // from the file.
    write("config.json", R"({"database":{"host":"127.0.0.1","port":"1","user":"u","password":"St0red-Secret","database":"d"}})");
    auto moved = postJSON("/api/install/check-config", fmt::format(R"({{"db_port":"{}","db_pass":""}})", fake.port()));
    EXPECT_EQ(moved.json()["success"], false);
    EXPECT_EQ(moved.json()["message"], "Database connection failed");
    // The connection failed, yet the file has already lost the old password: the changed port
    // alone was enough to drop it.
    EXPECT_EQ(read("config.json").find("St0red-Secret"), std::string::npos);

    // A password typed for this server is not handed over in clear either.
    auto typed = postJSON("/api/install/check-config",
                          fmt::format(R"({{"db_port":"{}","db_pass":"Typed-Secret"}})", fake.port()));
    EXPECT_EQ(typed.json()["success"], false);
    EXPECT_EQ(typed.json()["message"], "Database connection failed");
    // Without a connection the searches below would pass while proving nothing.
    EXPECT_GE(fake.connections(), 1);
    // This ends the fake server, so it has to come after both POSTs.
    std::string got = fake.received();
    EXPECT_EQ(got.find("St0red-Secret"), std::string::npos);
    EXPECT_EQ(got.find("Typed-Secret"), std::string::npos);
  }
}

// Strict reading refuses a blank user, where the database-options answer would show root instead.
TEST_F(WizardTest, StrictReadingNeedsAUser) {
  write("config.json", R"({"database":{"user":"  ","database":"x"}})");
  auto r = install::readInstallDatabaseConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Database user not configured. Please configure config.json first.");
  // No underlying error exists here, so toJson() leaves the key out; the parse failure further
  // down does carry one.
  EXPECT_FALSE(r.error().error);
  EXPECT_EQ(platform::json::Marshal(r.error().toJson()),
            R"({"message":"Database user not configured. Please configure config.json first.","success":false})");

  write("config.json", "nope");
  auto bad = install::readInstallDatabaseConfig();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to parse config file");
  EXPECT_TRUE(bad.error().error);

  std::filesystem::remove(dir->path() / "config.json");
  EXPECT_EQ(install::readInstallDatabaseConfig().error().message,
            "Failed to read config file. Please configure config.json first.");
}

TEST_F(WizardTest, ChangingEndpointsRefuseOnceLocked) {
  lock();
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/install/database-options"},
           {"GET", "/api/install/check-config"},
           {"POST", "/api/install/check-config"},
           {"POST", "/api/install/import-database"}}) {
    // The POSTs are declared as JSON, so a 400 for the content type cannot take the place of the
    // expected 403.
    auto ans = method == "GET" ? call("GET", path) : postJSON(path, "{}");
    EXPECT_EQ(ans.status, 403) << path;
    EXPECT_EQ(ans.header.get("Content-Type"), "application/json") << path;
    EXPECT_EQ(ans.body, kRefusal) << path;
  }
  // HEAD is refused for its method first, also once installed.
  EXPECT_EQ(call("HEAD", "/api/install/check-config").status, 405);
  EXPECT_EQ(call("HEAD", "/api/install/database-options").status, 405);
  // Methods without a route fall to "/" (404).
  EXPECT_EQ(call("PUT", "/api/install/check-config").status, 404);
  EXPECT_EQ(call("GET", "/api/install/import-database").status, 404);
}

}  // namespace
