/*
 * Exercises the configuration file from loading to saving, and the defaults its sections work
 * with. LoadConfig parses a file, fills in defaults, installs the result as the process's current
 * configuration and remembers the path. SaveConfig writes a given tree to a given path, while
 * UpdateAndSave changes the current one and writes it to the remembered path. Accessors such as
 * SiteURL and AppSiteName read the current configuration and fall back to defaults when none is
 * loaded. A load rewrites the file when the ipgeo paths are absent, so many inputs carry those two
 * paths just to stay untouched. The section tests at the end of each group need no file.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "config_test_util.h"
#include "core/official_brand.h"
#include "platform/json/json.h"
#include "platform/net/client_address.h"

using configtest::ConfigTest;

namespace {
// Complete in the sense that matters to a load: both ipgeo paths are there, so the file isn't
// rewritten. The empty host and zero port are defaults to fill in memory, the password holds
// characters that JSON output escapes, and the padded values test trimming.
const char* kCompleteConfig = R"({
  "server": {"host": "", "port": 0},
  "database": {"host": "127.0.0.1", "port": "3306", "user": "u", "password": "p<&>", "database": "d"},
  "app": {"name": "My Site"},
  "admin": {"username": "root", "site_url": " https://mon.example.com/ "},
  "ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"},
  "language": {"default": " zh-cn ", "enable_switch": true}
})";
}

TEST_F(ConfigTest, LoadFillsDefaultsAndLeavesCompleteFileAlone) {
  dir.write("config.json", kCompleteConfig);
  auto before = dir.read("config.json");
  auto cfg = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.host, "0.0.0.0");
  EXPECT_EQ(cfg->server.port, 8282);
  EXPECT_EQ(cfg->database.charset, "utf8mb4");
  EXPECT_EQ(cfg->database.collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(cfg->app.logo_type, "text");
  EXPECT_EQ(cfg->app.logo, "Tilvar");  // default text logo, recorded code not yet set
  // The defaults above exist in memory alone; the file keeps its empty host and zero port.
  EXPECT_EQ(dir.read("config.json"), before);
  EXPECT_EQ(core::ConfigPath(), dir.file("config.json"));

  // Spaces are trimmed from the address, but the trailing slash stays.
  EXPECT_EQ(core::SiteURL(), "https://mon.example.com/");
  EXPECT_EQ(core::LanguageDefault(), "zh-cn");
  EXPECT_TRUE(core::LanguageSwitchEnabled());
  EXPECT_EQ(core::AppSiteName(), "My Site");
}

TEST_F(ConfigTest, MissingFileOrBadJsonFailsAndKeepsState) {
  // Three ways to fail: no file, a value of the wrong type (the server port as text), and broken
  // syntax. None of them may install a configuration.
  EXPECT_FALSE(core::LoadConfig(dir.file("nope.json")));
  dir.write("bad.json", R"({"server": {"port": "8282"}})");
  EXPECT_FALSE(core::LoadConfig(dir.file("bad.json")));
  dir.write("syntax.json", "{");
  EXPECT_FALSE(core::LoadConfig(dir.file("syntax.json")));
  EXPECT_FALSE(core::GetConfig());
  // With nothing loaded, the accessors answer from built-in defaults instead of failing.
  EXPECT_EQ(core::SiteURL(), "http://127.0.0.1:8282");
  EXPECT_EQ(core::LanguageDefault(), "");
  EXPECT_EQ(core::AppSiteName(), "Tilvar");
  // There is no current tree to change and no remembered path to write to, so the update is
  // refused even though the callback succeeds.
  auto r = core::UpdateAndSave([](core::Config&) -> platform::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config nil");
}

TEST_F(ConfigTest, MissingIPGeoPathsRewriteTheFileKeepingLegacyRuntimeSections) {
  // The ipgeo section is absent, which is what triggers the rewrite. The other entries show what a
  // rewrite keeps, completes or drops.
  dir.write("config.json", R"({
    "server": {"host": "  ", "port": -1},
    "database": {"host": "h"},
    "app": {"name": "x", "footer_show_dev_version": null},
    "mail": {"smtp_host": "smtp.example.com"},
    "Unknown": 1
  })");
  ::chmod(dir.file("config.json").c_str(), 0644);
  // The notice about the completed paths goes to standard error, so capturing has to start before
  // the load.
  testing::internal::CaptureStderr();
  auto cfg = core::LoadConfig(dir.file("config.json"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg);
  EXPECT_NE(log.find("info: [ipgeo] config.json 已补全默认 v4/v6 路径"), std::string::npos) << log;
  EXPECT_EQ(cfg->server.host, "  ");  // blanks are not replaced
  // Zero alone means unset for the port; -1 stays in the tree, and SiteURL falls back to 8282 for
  // it.
  EXPECT_EQ(cfg->server.port, -1);
  EXPECT_EQ(core::SiteURL(), "http://127.0.0.1:8282");
  EXPECT_EQ(cfg->ipgeo.v4_xdb_path, "data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(cfg->mail.smtp_host, "smtp.example.com");  // still in memory for the runtime seeding

  std::string text = dir.read("config.json");
  EXPECT_EQ(text.back(), '\n');
  // The legacy section stays on disk until the runtime settings file holds it.
  EXPECT_NE(text.find("\"smtp_host\": \"smtp.example.com\""), std::string::npos) << text;
  // The file is written from the parsed tree, so a key the tree doesn't know is lost.
  EXPECT_EQ(text.find("Unknown"), std::string::npos);
  // An unset registration flag is written as null, while the unset footer flag is left out.
  EXPECT_NE(text.find("\"register_enabled\": null"), std::string::npos);
  EXPECT_EQ(text.find("footer_show_dev_version"), std::string::npos);
  EXPECT_NE(text.find("\"v6_xdb_path\": \"data/ip2region/ip2region_v6.xdb\""), std::string::npos);
  // Sections in their fixed order.
  EXPECT_LT(text.find("\"server\""), text.find("\"database\""));
  EXPECT_LT(text.find("\"admin\""), text.find("\"ipgeo\""));
  EXPECT_LT(text.find("\"ipgeo\""), text.find("\"language\""));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the database password
}

TEST_F(ConfigTest, SaveConfigWritesGoLayoutAndKeepsStricterMode) {
  dir.write("config.json", kCompleteConfig);
  ::chmod(dir.file("config.json").c_str(), 0400 | 0200);  // 0600
  auto cfg = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(cfg);
  ::chmod(dir.file("config.json").c_str(), 0400);
  ::chmod(dir.path().c_str(), 0700);
  // An explicit false must be told apart from unset: it is written as false, where an unset flag
  // gives null.
  cfg->app.register_enabled = false;
  cfg->app.item_url_secret = "s3cret";
  cfg->oauth2.emplace();
  cfg->oauth2->enabled = true;
  cfg->oauth2->enable_local_login = true;
  ASSERT_TRUE(core::SaveConfig(dir.file("config.json"), *cfg));
  std::string text = dir.read("config.json");
  EXPECT_NE(text.find("\"password\": \"p\\u003c\\u0026\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"register_enabled\": false"), std::string::npos);
  // Once the section exists, its blank text fields are written too; the unset disable_local_login
  // is left out.
  EXPECT_NE(text.find("\"oauth2\": {\n    \"enabled\": true,\n    \"client_id\": \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"enable_local_login\": true"), std::string::npos);
  EXPECT_EQ(text.find("disable_local_login"), std::string::npos);
  EXPECT_EQ(text.find("\"available\""), std::string::npos);
  EXPECT_EQ(text.find("\"mail\""), std::string::npos);
  // The file ends with the closing brace and one newline.
  EXPECT_EQ(text.rfind("}\n"), text.size() - 2);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
  // The mode was tightened to 0400 after the load, and a save must not widen it to the usual 0600.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // The temporary name next to the target must be gone after a successful save.
  EXPECT_FALSE(platform::fs::Exists(dir.file("config.json.tmp")));

  // The saved tree is the new base; reloading gives the same tree back.
  auto again = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->app.item_url_secret, "s3cret");
  ASSERT_TRUE(again->oauth2);
  // The flag comes back as a set value, not merely as a default that happens to be true.
  EXPECT_EQ(again->oauth2->enable_local_login, std::optional<bool>(true));
}

TEST_F(ConfigTest, UpdateAndSaveGoesToTheLoadedFile) {
  dir.write("site.json", kCompleteConfig);
  ASSERT_TRUE(core::LoadConfig(dir.file("site.json")));

  // The name is changed before the callback fails, so this shows that a failed update doesn't
  // reach the file.
  auto failed = core::UpdateAndSave([](core::Config& c) -> platform::Result<void> {
    c.app.name = "changed-before-failing";
    return platform::fail("nope");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "nope");
  EXPECT_EQ(dir.read("site.json").find("changed-before-failing"), std::string::npos);

  // No path is passed: the write goes to site.json because that is the file last loaded, and the
  // current configuration shows the change at once.
  ASSERT_TRUE(core::UpdateAndSave([](core::Config& c) -> platform::Result<void> {
    c.admin.username = "boss";
    return {};
  }));
  EXPECT_NE(dir.read("site.json").find("\"username\": \"boss\""), std::string::npos);
  EXPECT_EQ(core::GetConfig()->admin.username, "boss");
}

TEST_F(ConfigTest, ResolveUnderConfigDirJoinsPlainly) {
  dir.write("config.json", kCompleteConfig);
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  EXPECT_EQ(core::ResolveUnderConfigDir("cache/a.json"), dir.file("cache/a.json"));
  // A leading slash doesn't make the path absolute; it is still joined to the configuration's
  // directory.
  EXPECT_EQ(core::ResolveUnderConfigDir("/x"), dir.file("x"));
  // The path is trimmed and then cleaned: "./a/../b/" becomes "b".
  EXPECT_EQ(core::ResolveUnderConfigDir(" ./a/../b/ "), dir.file("b"));
  // Blank input gives an empty string, not the directory itself.
  EXPECT_EQ(core::ResolveUnderConfigDir("  "), "");
}

TEST_F(ConfigTest, SiteNameFallsBackToTheEditionName) {
  // Stock names of both editions, in varying case and spacing, count as no name of the site's own
  // and give the running edition's name. The match covers the whole name, so "Tilvar Pro" is kept.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"tilvar", "Tilvar"},       {" TILVAR ", "Tilvar"},     {"凯斯网站监控系统", "Tilvar"},
               {"KsTilvar", "Tilvar"},     {"  ", "Tilvar"},           {"  Acme Watch ", "Acme Watch"},
               {"Tilvar Pro", "Tilvar Pro"}};
  for (const auto& c : cases) {
    // Marshal adds the quotes and escapes the name, so any text can be placed in the JSON.
    dir.write("config.json", std::string(R"({"app":{"name":)") + platform::json::Marshal(platform::json::Json(c.name)) +
                                 R"(},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
    EXPECT_EQ(core::AppSiteName(), c.want) << c.name;
  }
  // The last table row left "Tilvar Pro" loaded. Changing the recorded code to the partner changes
  // the default logo text, but a name the site chose itself stays.
  core::SetOfficialBrand(" KsTilvar ", "");
  EXPECT_EQ(core::DefaultSiteLogoText(), "凯斯网站监控(KsTilvar)");
  EXPECT_EQ(core::AppSiteName(), "Tilvar Pro");
  // With the partner code recorded, the main edition's logo text counts as the other edition's.
  // Stock logos are recognised without regard to case.
  EXPECT_TRUE(core::isOppositeBrandPackLogo("tilvar"));
  EXPECT_TRUE(core::isStockSiteLogo("凯斯网站监控系统(KSTILVAR)"));
  EXPECT_EQ(core::ResolveDisplayLogoText(" "), "凯斯网站监控(KsTilvar)");
}

TEST_F(ConfigTest, AppSiteKeywordsAndDescriptionDefaults) {
  dir.write("config.json", R"({"app":{"keywords":" a,b ","description":"  "},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  EXPECT_EQ(core::AppSiteKeywords(), "a,b");
  // A description of spaces counts as unset and gives the two-language default.
  EXPECT_EQ(core::AppSiteDescription(),
            "多用户 HTTP 可用性监控，异常邮件告警 / Multi-user HTTP uptime monitoring with email alerts");
}

TEST(ConfigSections, OAuth2Flags) {
  using core::OAuth2Config;
  // The two flags are optional because unset differs from false.
  auto make = [](bool enabled, std::optional<bool> dis, std::optional<bool> en) {
    OAuth2Config o;
    o.enabled = enabled;
    o.disable_local_login = dis;
    o.enable_local_login = en;
    return o;
  };
  // Local login stays available unless sign-on is enabled. With sign-on enabled and neither flag
  // set, local login is disabled. Where both flags are given, enable_local_login decides:
  // disable=true with enable=true yields false, and disable=true with enable=false yields true.
  struct Case {
    OAuth2Config o;
    bool want;
  } cases[] = {
      {make(false, true, std::nullopt), false},        {make(true, std::nullopt, std::nullopt), true},
      {make(true, false, std::nullopt), false},        {make(true, true, true), false},
      {make(true, std::nullopt, false), true},         {make(true, true, false), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.DisableLocalLoginEffective(), c.want);
  EXPECT_FALSE(core::DisableLocalLoginEffective(std::nullopt));

  OAuth2Config o;
  EXPECT_EQ(o.ProviderOrDefault(), "zandrop");
  EXPECT_EQ(o.ScopesOrDefault(), "openid profile email");
  // The last path segment is replaced, so /oauth/authorize gives /oauth/embed/session. User
  // details and port are kept, while the query and fragment are dropped.
  o.authorize_url = " https://user:pw@sso.example.com:8443/oauth/authorize?x=1#frag ";
  EXPECT_EQ(o.SessionEmbedURLOrDerived(), "https://user:pw@sso.example.com:8443/oauth/embed/session");
  // Without a scheme nothing can be derived, and the result is empty rather than a guess.
  o.authorize_url = "sso.example.com/authorize";
  EXPECT_EQ(o.SessionEmbedURLOrDerived(), "");
  // An address set explicitly is trimmed and wins, even though the authorize address is still
  // unusable.
  o.session_embed_url = " https://e/x ";
  EXPECT_EQ(o.SessionEmbedURLOrDerived(), "https://e/x");

  core::Config cfg;
  EXPECT_EQ(cfg.OAuth2Ready(), nullptr);
  cfg.oauth2 = OAuth2Config{};
  cfg.oauth2->enabled = true;
  // The check asks for non-blank values, not for valid addresses, so single letters are enough.
  // The userinfo address made of one space keeps the section from being ready.
  cfg.oauth2->client_id = cfg.oauth2->client_secret = cfg.oauth2->authorize_url = "x";
  cfg.oauth2->token_url = cfg.oauth2->redirect_uri = "y";
  cfg.oauth2->userinfo_url = " ";
  EXPECT_EQ(cfg.OAuth2Ready(), nullptr);
  cfg.oauth2->userinfo_url = "z";
  EXPECT_NE(cfg.OAuth2Ready(), nullptr);
}

TEST(ConfigSections, EffectiveDefaults) {
  core::MonitorConfig m;
  // Above the ceiling: 500 probes are reduced to 200.
  m.max_concurrent_probes = 500;
  // Spaces count as a set user agent and are kept; the empty string further down gets the default.
  m.user_agent = "  ";
  auto e = m.EffectiveDefaults();
  EXPECT_EQ(e.max_concurrent_probes, 200);
  EXPECT_EQ(e.user_agent, "  ");
  EXPECT_EQ(e.alert_reminder_intervals_sec, (std::vector<std::int64_t>{180, 360, 600, 1800, 3600}));
  EXPECT_EQ(e.default_interval_sec, 300);
  EXPECT_EQ(e.min_interval_sec, 60);
  EXPECT_EQ(m.max_concurrent_probes, 500);  // input untouched
  // A list with at least one entry replaces the default reminder steps as a whole; nothing is
  // merged.
  m.alert_reminder_intervals_sec = {5};
  m.user_agent.clear();
  EXPECT_EQ(m.EffectiveDefaults().alert_reminder_intervals_sec, std::vector<std::int64_t>{5});
  EXPECT_EQ(m.EffectiveDefaults().user_agent, core::kDefaultUserAgent);

  core::DingTalkConfig d;
  // Here a blank value does take the default, unlike the user agent above.
  d.message_format = " ";
  auto de = d.EffectiveDefaults();
  EXPECT_EQ(de.webhook_host_allowlist, std::vector<std::string>{"oapi.dingtalk.com"});
  EXPECT_EQ(de.message_format, "markdown");
  EXPECT_EQ(de.daily_limit_alert, 200);
  EXPECT_EQ(de.timeout_sec, 10);
  // Zero is a valid window and isn't replaced.
  EXPECT_EQ(de.aggregate_window_sec, 0);

  core::ProbeAgentConfig p;
  p.default_node_id = "  ";
  auto pe = p.EffectiveDefaults();
  EXPECT_EQ(pe.default_node_id, "local");
  EXPECT_EQ(pe.task_batch_size, 50);
  EXPECT_EQ(pe.node_offline_sec, 180);
}

// The worker's tick and the DingTalk gathering window are waited on as steady-clock durations:
// whatever an administrator saves, the wait must end later than now, not wrap into the past.
TEST(ConfigSections, WaitsSavedAsHugeNumbersStayAheadOfNow) {
  // The ceiling is one day, 24 x 60 x 60 = 86400 seconds. A signed 64-bit count of nanoseconds
  // ends at 9223372036.85 seconds, so 9223372037 is the first whole second that no longer fits.
  const std::int64_t cases[][2] = {
      // saved, effective
      {10, 10},
      {86400, 86400},
      {86401, 86400},
      {9223372037, 86400},  // the first second count that overflows nanoseconds
      {std::numeric_limits<std::int64_t>::max(), 86400},
  };
  for (const auto& [saved, want] : cases) {
    core::MonitorConfig m;
    m.scheduler_tick_sec = saved;
    core::DingTalkConfig d;
    d.aggregate_window_sec = saved;
    auto now = std::chrono::steady_clock::now();
    for (std::int64_t got : {m.EffectiveDefaults().scheduler_tick_sec, d.EffectiveDefaults().aggregate_window_sec}) {
      EXPECT_EQ(got, want) << saved;
      // A failed EXPECT_EQ doesn't stop the loop, so the sum is formed just for values within the
      // ceiling; with a larger one the test's own addition could overflow.
      if (got <= want) {
        EXPECT_GT(now + std::chrono::seconds(got), now) << saved;
      }
    }
  }
}

TEST_F(ConfigTest, ConnectionCapsAreKeptWhenSetAndLeftOutWhenNot) {
  dir.write("config.json", kCompleteConfig);
  auto cfg = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(cfg);
  // Zero stands for unset, and such a cap is left out when the file is written.
  EXPECT_EQ(cfg->server.max_connections, 0);
  ASSERT_TRUE(core::SaveConfig(dir.file("out.json"), *cfg));
  EXPECT_EQ(dir.read("out.json").find("max_connections"), std::string::npos);

  dir.write("caps.json", R"({"server": {"port": 1, "max_connections": 500, "max_connections_per_ip": 20}})");
  auto caps = core::LoadConfig(dir.file("caps.json"));
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_EQ(caps->server.max_connections, 500);
  EXPECT_EQ(caps->server.max_connections_per_ip, 20);
  // The caps go through a save and a second load, which shows that the writer and the reader agree
  // on the key names.
  ASSERT_TRUE(core::SaveConfig(dir.file("caps_out.json"), *caps));
  auto again = core::LoadConfig(dir.file("caps_out.json"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->server.max_connections, 500);
  EXPECT_EQ(again->server.max_connections_per_ip, 20);
}

TEST_F(ConfigTest, DatabasePortWrittenAsNumberReadsAsText) {
  struct Case {
    const char* port;      // the JSON value as written in the file
    const char* want;      // nullptr: the load fails
  };
  // A whole number is taken as its digits, and null reads the same as an empty text. A fraction, a
  // boolean, an array or an object fails the load instead of being turned into text.
  const Case cases[] = {
      {"\"3306\"", "3306"}, {"3306", "3306"}, {"\"\"", ""},     {"null", ""},
      {"3306.5", nullptr},  {"true", nullptr}, {"[3306]", nullptr}, {"{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    dir.write("config.json", std::string(R"({"database":{"host":"127.0.0.1","port":)") + c.port +
                                 R"(,"user":"u","database":"d"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    auto cfg = core::LoadConfig(dir.file("config.json"));
    if (!c.want) {
      EXPECT_FALSE(cfg);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->database.port, c.want);
  }
  // The file is written back in its text form.
  dir.write("config.json", R"({"database":{"port":3307,"user":"u"}})");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));  // completes the ipgeo paths and saves
  auto saved = platform::json::Parse(dir.read("config.json"));
  ASSERT_TRUE(saved);
  // The number 3307 in the input comes back as the text "3307", so the file has one form after its
  // first save.
  EXPECT_EQ((*saved)["database"]["port"], "3307");
}

TEST_F(ConfigTest, ShippedExampleLoadsAsItStands) {
  // Start-up advice points at config.example.json: copied unchanged it must load and save.
  auto text = platform::fs::ReadFile(std::string(TILVAR_SOURCE_DIR) + "/site/config.example.json");
  ASSERT_TRUE(text) << text.error().message;
  dir.write("config.json", *text);
  auto cfg = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.host, "0.0.0.0");
  EXPECT_EQ(cfg->server.port, 8282);
  EXPECT_EQ(cfg->database.port, "3306");
  EXPECT_EQ(cfg->database.user, "tilvar");
  EXPECT_FALSE(cfg->oauth2);
  EXPECT_TRUE(cfg->app.IsRegisterEnabled());
  // Copied into a container or a cluster, it must not let every private peer name its client:
  // only a proxy on the same host is believed.
  ASSERT_TRUE(cfg->server.trusted_proxies);
  const std::pair<const char*, bool> peers[] = {
      {"127.0.0.1", true}, {"::1", true},          {"::ffff:127.0.0.1", true}, {"127.0.0.2", false},
      {"172.17.0.1", false}, {"10.0.0.1", false}, {"192.168.1.1", false},    {"fd00::1", false},
  };
  for (const auto& [peer, trusted] : peers)
    EXPECT_EQ(platform::net::isTrustedProxyPeer(*platform::net::IPAddr::parse(peer), *cfg->server.trusted_proxies),
              trusted)
        << peer;
  EXPECT_EQ(dir.read("config.json"), *text) << "a complete file is not rewritten";
}

TEST_F(ConfigTest, TrustedProxiesAreCheckedAtLoadAndWrittenBackOnlyWhenSet) {
  // The value is placed in the file as raw JSON, so a case can be a list, null or a wrong type.
  // With the ipgeo paths present, a load doesn't rewrite the file.
  auto load = [&](const std::string& value) {
    dir.write("config.json", R"({"server": {"port": 1, "trusted_proxies": )" + value +
                                 R"(}, "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}})");
    return core::LoadConfig(dir.file("config.json"));
  };
  // A bad entry stops the load, and the message names it.
  const std::pair<const char*, const char*> bad[] = {
      {R"(["10.0.0.0/8", "10.0.0.0/33"])", "\"10.0.0.0/33\" is not an IP address or CIDR range"},
      {R"(["proxy.local"])", "\"proxy.local\" is not an IP address or CIDR range"},
      {R"([""])", "\"\" is not an IP address or CIDR range"},
      {R"(["10.0.0.1:80"])", "\"10.0.0.1:80\""},
      {R"(["2001:db8::/200"])", "\"2001:db8::/200\""},
      {R"([null])", "\"\" is not an IP address"},
      {R"([10])", "trusted_proxies"},
      {R"("10.0.0.0/8")", "trusted_proxies"},
      {R"({"a": "10.0.0.0/8"})", "trusted_proxies"},
  };
  // A null entry is read as an empty text and reported as such. A wrong type is reported by the
  // key's name, since there is no address to quote.
  for (const auto& [value, message] : bad) {
    auto cfg = load(value);
    ASSERT_FALSE(cfg) << value;
    EXPECT_NE(cfg.error().message.find(message), std::string::npos) << value << ": " << cfg.error().message;
    EXPECT_NE(cfg.error().message.find("trusted_proxies"), std::string::npos) << cfg.error().message;
  }
  EXPECT_FALSE(core::GetConfig()) << "a failed load installs nothing";

  // Absent and null leave the key out of a save (the defaults apply); [] and a list are kept.
  const std::pair<const char*, const char*> good[] = {
      {"null", nullptr},
      {"[]", "[]"},
      {R"([" 10.0.0.5 ", "2001:DB8::/32", "::ffff:172.18.0.0/112"])", R"(["10.0.0.5","2001:db8::/32","172.18.0.0/16"])"},
  };
  // Entries are written back in normal form: trimmed, in lower case, and with a mapped IPv4 range
  // as plain IPv4. The mapped prefix takes 96 bits, so /112 becomes 112 - 96 = /16.
  for (const auto& [value, written] : good) {
    SCOPED_TRACE(value);
    auto cfg = load(value);
    ASSERT_TRUE(cfg) << cfg.error().message;
    // An empty list counts as set, which keeps "believe no proxy" distinct from "use the
    // defaults".
    EXPECT_EQ(cfg->server.trusted_proxies.has_value(), written != nullptr);
    ASSERT_TRUE(core::SaveConfig(dir.file("out.json"), *cfg));
    auto saved = platform::json::Parse(dir.read("out.json"));
    ASSERT_TRUE(saved);
    if (!written) {
      EXPECT_FALSE((*saved)["server"].contains("trusted_proxies"));
      continue;
    }
    EXPECT_EQ(platform::json::Marshal((*saved)["server"]["trusted_proxies"]), written);
    auto again = core::LoadConfig(dir.file("out.json"));
    ASSERT_TRUE(again) << again.error().message;
    // Loading the normal form gives the same list again, so repeated saves don't change it.
    EXPECT_EQ(again->server.trusted_proxies, cfg->server.trusted_proxies);
  }
  dir.write("config.json", kCompleteConfig);
  auto plain = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(plain);
  // This file has a server section without the key, which must behave like null: unset after the
  // load and absent from the save.
  EXPECT_FALSE(plain->server.trusted_proxies);
  ASSERT_TRUE(core::SaveConfig(dir.file("plain.json"), *plain));
  EXPECT_EQ(dir.read("plain.json").find("trusted_proxies"), std::string::npos);
}
