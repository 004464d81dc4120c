/*
 * Exercises the settings that live in cache/runtime_config.json next to the site sections in
 * config.json. The file tests follow the start-up order: write config.json, call LoadConfig, then
 * InitRuntimeCache, after which GetConfig returns the merged view and SaveRuntimeConfig or
 * UpdateAndSave change it. That state is process-wide, and ResetConfigState followed by the same
 * calls plays a second start. The RuntimeMerge and RuntimeFile tests need no files: they pass
 * values straight to the merge, encode and decode functions.
 */
#include "core/runtime_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "config_test_util.h"
#include "core/config.h"
#include "platform/fs/check_scope.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

using configtest::ConfigTest;
namespace pj = platform::json;

namespace {

// Returns 0 when stat fails, so a missing file fails a comparison with 0600. The mask drops the
// file type and the set-id bits and leaves the permission bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Text that does not parse gives a default-constructed value, so a failed result is never
// dereferenced and the caller's expectations on the content fail instead.
pj::OrderedJson readJSON(const configtest::ScratchDir& d, const std::string& rel) {
  auto v = pj::Parse(d.read(rel));
  return v ? *v : pj::OrderedJson();
}

// The gaps are deliberate test input: mail has no port, monitor has a single key, and dingtalk has
// nothing but a false switch. zz_custom is a section the typed settings do not use, with its keys
// out of alphabetical order and angle brackets in a value, to show what a rewrite does to foreign
// content.
const char* kLegacyConfig = R"({
  "server": {"host": "127.0.0.1", "port": 9000},
  "database": {"host": "db", "password": "pw"},
  "ipgeo": {"v4_xdb_path": "v4.xdb", "v6_xdb_path": "v6.xdb"},
  "mail": {"enable": true, "smtp_host": "smtp.example.com", "smtp_user": "u@example.com", "smtp_pass": "secret"},
  "monitor": {"batch_size": 7},
  "dingtalk": {"enabled": false},
  "zz_custom": {"b": 1, "a": "<keep>"},
  "app": {"name": "Legacy"}
})";

}  // namespace

// Follows one set of settings through the move, the merged view and two saves. The steps build on
// each other: the later patches are merged with the secret and user that the move put into the
// runtime file.
TEST_F(ConfigTest, FirstStartMovesLegacySectionsIntoTheRuntimeFile) {
  dir.write("config.json", kLegacyConfig);
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  core::InitRuntimeCache(dir.path());

  std::string rt = "cache/runtime_config.json";
  EXPECT_EQ(core::RuntimeConfigPath(), dir.file(rt));
  ASSERT_TRUE(platform::fs::Exists(dir.file(rt)));
  EXPECT_EQ(modeOf(dir.file(rt)), 0600u);
  std::string rtText = dir.read(rt);
  EXPECT_NE(rtText.back(), '\n');

  auto f = readJSON(dir, rt);
  const auto& mail = f["mail"];
  EXPECT_EQ(mail["smtp_host"], "smtp.example.com");
  EXPECT_EQ(mail["smtp_pass"], "secret");
  // The legacy mail section names neither this port nor the daily limit below, so both are filled
  // from the defaults while the given fields are kept.
  EXPECT_EQ(mail["smtp_port"], 465);
  EXPECT_EQ(mail["daily_limit_alert"], 180);
  EXPECT_EQ(mail["enable"], true);
  // A legacy monitor section with only batch_size set still switches the worker on.
  EXPECT_EQ(f["monitor"]["batch_size"], 7);
  EXPECT_EQ(f["monitor"]["worker_enabled"], true);
  EXPECT_EQ(f["monitor"]["default_interval_sec"], 300);
  // The legacy dingtalk section holds nothing real: built-in defaults.
  EXPECT_EQ(f["dingtalk"]["aggregate_window_sec"], 60);
  EXPECT_EQ(f["dingtalk"]["webhook_host_allowlist"], pj::OrderedJson::array({"oapi.dingtalk.com"}));
  EXPECT_EQ(f["probe_agent"]["default_node_id"], "local");
  EXPECT_TRUE(f["updated_at"].is_number_integer());
  // Keys in field order.
  EXPECT_LT(rtText.find("\"mail\""), rtText.find("\"dingtalk\""));
  EXPECT_LT(rtText.find("\"dingtalk\""), rtText.find("\"monitor\""));
  EXPECT_LT(rtText.find("\"probe_agent\""), rtText.find("\"updated_at\""));

  // config.json lost the four sections, kept the rest, sorted at the top level.
  std::string cfgText = dir.read("config.json");
  EXPECT_EQ(cfgText.back(), '\n');
  // The quotes belong to the search text, so a longer word that merely contains a section name
  // does not match.
  for (const char* k : {"\"mail\"", "\"monitor\"", "\"dingtalk\"", "\"probe_agent\""})
    EXPECT_EQ(cfgText.find(k), std::string::npos) << k;
  EXPECT_NE(cfgText.find("\"zz_custom\": {\n    \"b\": 1,\n    \"a\": \"\\u003ckeep\\u003e\"\n  }"), std::string::npos)
      << cfgText;
  EXPECT_LT(cfgText.find("\"app\""), cfgText.find("\"database\""));
  EXPECT_LT(cfgText.find("\"server\""), cfgText.find("\"zz_custom\""));

  // The merged view comes from the runtime file.
  auto cfg = core::GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->mail.smtp_pass, "secret");
  EXPECT_EQ(cfg->monitor.batch_size, 7);
  EXPECT_EQ(cfg->server.port, 9000);
  // A stored password is shown as this fixed mask, and an unset one as an empty string. A form
  // that echoes the mask must therefore not overwrite the secret, which the patch below tries.
  EXPECT_EQ(core::MailPassMasked(), "***");

  // A patch that sends the mask (or blanks) back keeps the stored secret and user.
  core::MailConfig patch;
  patch.enable = true;
  patch.smtp_pass = "***";
  patch.smtp_user = "  ";
  patch.smtp_port = 587;
  // Zero is a real value for this field, unlike the blank user above, so it replaces the stored
  // 180.
  patch.daily_limit_alert = 0;
  // nullopt leaves a section as stored. Only the mail section is merged and written here.
  ASSERT_TRUE(core::SaveRuntimeConfig(patch, std::nullopt, std::nullopt, std::nullopt));
  cfg = core::GetConfig();
  EXPECT_EQ(cfg->mail.smtp_pass, "secret");
  EXPECT_EQ(cfg->mail.smtp_user, "u@example.com");
  EXPECT_EQ(cfg->mail.smtp_port, 587);
  EXPECT_EQ(cfg->mail.daily_limit_alert, 0);
  EXPECT_EQ(cfg->monitor.batch_size, 7);  // other sections untouched
  // The file still holds the password after a save, so the owner-only mode has to survive the
  // rewrite as well.
  EXPECT_EQ(modeOf(dir.file(rt)), 0600u);

  // A real new password is trimmed at both ends, while the space inside it is kept.
  patch.smtp_pass = "  new pass  ";
  ASSERT_TRUE(core::SaveRuntimeConfig(patch, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(core::GetConfig()->mail.smtp_pass, "new pass");
}

// Until the runtime file exists, config.json holds the only stored copy of the legacy sections, so
// neither the load nor a later save may drop them.
TEST_F(ConfigTest, LegacySectionsSurviveAFailedRuntimeFileWrite) {
  // No ipgeo paths: loading rewrites config.json before the runtime file is written.
  dir.write("config.json", R"({
    "database": {"host": "db"},
    "mail": {"enable": true, "smtp_host": "smtp.example.com", "smtp_pass": "secret"},
    "dingtalk": {"enabled": true}
  })");
  // A regular file with the folder's name makes it impossible to create cache/runtime_config.json,
  // whatever rights the test runs with.
  dir.write("cache", "a file where the cache folder should be");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  core::InitRuntimeCache(dir.path());
  // A later save of the site sections (a settings page, the wizard) keeps them too.
  ASSERT_TRUE(core::UpdateAndSave([](core::Config& c) -> platform::Result<void> {
    c.app.name = "Saved";
    return {};
  }));
  auto kept = readJSON(dir, "config.json");
  EXPECT_EQ(kept["mail"]["smtp_host"], "smtp.example.com") << dir.read("config.json");
  EXPECT_EQ(kept["mail"]["smtp_pass"], "secret");
  EXPECT_EQ(kept["dingtalk"]["enabled"], true);
  EXPECT_EQ(kept["app"]["name"], "Saved");
  // This path was not in the input. Its presence shows that the default was written into
  // config.json, so the sections above outlived a real rewrite.
  EXPECT_EQ(kept["ipgeo"]["v4_xdb_path"], "data/ip2region/ip2region_v4.xdb");

  // Next start with a writable cache: the runtime file takes them over, config.json drops them.
  ASSERT_TRUE(std::filesystem::remove(dir.file("cache")));
  // Clears the settings in memory, so the values checked below must come from the files, as on a
  // new start.
  core::ResetConfigState();
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  core::InitRuntimeCache(dir.path());
  auto rt = readJSON(dir, "cache/runtime_config.json");
  EXPECT_EQ(rt["mail"]["smtp_host"], "smtp.example.com");
  EXPECT_EQ(rt["mail"]["smtp_pass"], "secret");
  EXPECT_EQ(rt["dingtalk"]["enabled"], true);
  auto moved = readJSON(dir, "config.json");
  for (const char* k : {"mail", "dingtalk", "monitor", "probe_agent"}) EXPECT_FALSE(moved.contains(k)) << k;
  EXPECT_EQ(moved["app"]["name"], "Saved");
  EXPECT_EQ(core::GetConfig()->mail.smtp_host, "smtp.example.com");
}

TEST_F(ConfigTest, FirstStartWithoutLegacySectionsLeavesConfigJsonAlone) {
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"app":{"name":"x"}})");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  // Read after LoadConfig, so the comparison covers what InitRuntimeCache does and not a rewrite
  // by the load.
  auto before = dir.read("config.json");
  core::InitRuntimeCache(dir.path());
  EXPECT_EQ(dir.read("config.json"), before);
  auto f = readJSON(dir, "cache/runtime_config.json");
  EXPECT_EQ(f["mail"]["smtp_port"], 465);
  EXPECT_EQ(f["mail"]["from_name"], "Tilvar");
  EXPECT_EQ(f["monitor"]["worker_enabled"], true);
  EXPECT_EQ(f["monitor"]["alert_reminder_intervals_sec"], pj::OrderedJson::array({180, 360, 600, 1800, 3600}));
  EXPECT_EQ(core::MailPassMasked(), "");

  // A second start with a complete file writes nothing.
  auto st1 = platform::fs::Stat(dir.file("cache/runtime_config.json"));
  core::ResetConfigState();
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  core::InitRuntimeCache(dir.path());
  auto st2 = platform::fs::Stat(dir.file("cache/runtime_config.json"));
  ASSERT_TRUE(st1 && st2);
  // The two checks complement each other: a replacement through a rename normally shows up as
  // another inode, a write in place as another modification time.
  EXPECT_EQ(st1->inode, st2->inode);
  EXPECT_EQ(st1->mtime_ns, st2->mtime_ns);
}

// A runtime file that does not parse may still hold settings someone wants back, so its bytes must
// survive under another name before defaults take its place.
TEST_F(ConfigTest, BrokenRuntimeFileIsMovedAsideBeforeSeeding) {
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  // The folder is made by hand because the broken file has to be there before InitRuntimeCache
  // runs.
  std::filesystem::create_directories(dir.file("cache"));
  std::string broken = R"({"mail": {"smtp_host": "keep.example.com", "smtp_pass": "x",)";  // a typo
  dir.write("cache/runtime_config.json", broken);
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  // The capture encloses just the one call, so the message that names the file must come from it.
  testing::internal::CaptureStderr();
  core::InitRuntimeCache(dir.path());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("runtime_config.json"), std::string::npos) << log;

  // Exactly one copy is expected. The name is matched by its prefix because the rest of it varies.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("cache"))) {
    std::string name = e.path().filename().string();
    if (name.starts_with("runtime_config.json.bad-")) {
      ++aside;
      EXPECT_EQ(dir.read("cache/" + name), broken);
    }
  }
  EXPECT_EQ(aside, 1);
  auto f = readJSON(dir, "cache/runtime_config.json");
  EXPECT_TRUE(f.contains("mail"));  // seeded afresh
}

TEST_F(ConfigTest, RuntimeFileFollowsHandEditsAndKeepsLastGoodContent) {
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  core::InitRuntimeCache(dir.path());
  // The starting value is the built-in 100, so the 42 below can only come from the edited file.
  ASSERT_EQ(core::GetConfig()->monitor.batch_size, 100);

  auto f = readJSON(dir, "cache/runtime_config.json");
  f["monitor"]["batch_size"] = 42;
  // Written through a rename, as an editor would, so the file identity changes.
  ASSERT_TRUE(platform::fs::WriteFileAtomic(dir.file("cache/runtime_config.json"), pj::Marshal(f), 0600));
  // No reload is called: GetConfig itself notices that the file has changed.
  EXPECT_EQ(core::GetConfig()->monitor.batch_size, 42);

  // This text does not parse, so the last good content stays in force and the value remains 42.
  ASSERT_TRUE(platform::fs::WriteFileAtomic(dir.file("cache/runtime_config.json"), "{broken", 0600));
  EXPECT_EQ(core::GetConfig()->monitor.batch_size, 42);

  // Removed: the cleared config.json sections show through.
  std::filesystem::remove(dir.file("cache/runtime_config.json"));
  // A missing file is treated differently from a broken one: the remembered 42 is dropped.
  // config.json has no monitor section here, so the fields read as false and 0, not as the
  // built-in true and 100.
  auto cfg = core::GetConfig();
  EXPECT_FALSE(cfg->monitor.worker_enabled);
  EXPECT_EQ(cfg->monitor.batch_size, 0);
}

// Inside one check scope (a request) the file is looked at once: a change shows from the next
// scope on, and reads outside scopes always look. Scopes are per thread.
TEST_F(ConfigTest, RuntimeFileIsCheckedOncePerScope) {
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  core::InitRuntimeCache(dir.path());
  // Changes the one number in the current file and replaces the file atomically. A failed ASSERT
  // here leaves the lambda alone, not the whole test.
  auto setBatch = [&](int n) {
    auto f = readJSON(dir, "cache/runtime_config.json");
    f["monitor"]["batch_size"] = n;
    ASSERT_TRUE(platform::fs::WriteFileAtomic(dir.file("cache/runtime_config.json"), pj::Marshal(f), 0600));
  };
  {
    // The first read inside the scope fixes what the scope sees. It finds 100, so the 42 written
    // next stays hidden from this thread until the scope ends.
    platform::fs::CheckScope request;
    ASSERT_EQ(core::GetConfig()->monitor.batch_size, 100);
    setBatch(42);
    EXPECT_EQ(core::GetConfig()->monitor.batch_size, 100) << "looked again inside the scope";
    {
      platform::fs::CheckScope nested;  // a page rendered within the request: same scope
      EXPECT_EQ(core::GetConfig()->monitor.batch_size, 100);
    }
    // Another thread has no scope open: it looks (and the settings in memory follow).
    int other = 0;
    // The join comes before the value is read, so the two threads do not race on it.
    std::thread([&] { other = core::GetConfig()->monitor.batch_size; }).join();
    EXPECT_EQ(other, 42);
  }
  // Written between two scopes, so the next one sees 43 on its first look.
  setBatch(43);
  {
    platform::fs::CheckScope next;
    EXPECT_EQ(core::GetConfig()->monitor.batch_size, 43);
  }
  setBatch(7);
  EXPECT_EQ(core::GetConfig()->monitor.batch_size, 7);
}

// InitRuntimeCache is not called here. The runtime path is then empty and the monitor section of
// config.json is used directly, which is where the 3 comes from.
TEST_F(ConfigTest, InstallModeReadsNoRuntimeFile) {
  dir.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"monitor":{"batch_size":3}})");
  ASSERT_TRUE(core::LoadConfig(dir.file("config.json")));
  EXPECT_EQ(core::RuntimeConfigPath(), "");
  EXPECT_EQ(core::GetConfig()->monitor.batch_size, 3);
}

// The arguments go from weakest to strongest: defaults, stored, patch. What counts as "not given"
// differs by field: 0 is accepted for the default interval but means "keep" for the minimum, a
// blank or empty field keeps the stored value, and a boolean cannot be told apart from an unset
// one.
TEST(RuntimeMerge, Monitor) {
  core::MonitorConfig stored = core::DefaultMonitorConfig();
  stored.min_interval_sec = 120;
  core::MonitorConfig patch;
  patch.default_interval_sec = 0;  // stored as 0; readers fall back to 300
  patch.min_interval_sec = 0;      // keeps the stored value
  patch.user_agent = " ";
  auto out = core::mergeMonitorConfig(core::DefaultMonitorConfig(), &stored, &patch);
  EXPECT_EQ(out.default_interval_sec, 0);
  EXPECT_EQ(out.min_interval_sec, 120);
  EXPECT_FALSE(out.worker_enabled);  // always taken
  EXPECT_EQ(out.user_agent, stored.user_agent);
  EXPECT_EQ(out.alert_reminder_intervals_sec, stored.alert_reminder_intervals_sec);
  // A negative interval is not taken. The stored and the default settings both hold 300 here.
  patch.default_interval_sec = -5;
  EXPECT_EQ(core::mergeMonitorConfig(core::DefaultMonitorConfig(), &stored, &patch).default_interval_sec, 300);
}

// For the window, 0 counts as a choice once a stored section exists: stored 90 and patch 0 give 0.
// Without a stored section the same 0 yields the default 60. A negative value keeps the stored 90.
TEST(RuntimeMerge, DingTalkWindow) {
  core::DingTalkConfig patch;
  patch.aggregate_window_sec = 0;
  core::DingTalkConfig stored = core::DefaultDingTalkConfig();
  stored.aggregate_window_sec = 90;
  EXPECT_EQ(core::mergeDingTalkConfig(core::DefaultDingTalkConfig(), &stored, &patch).aggregate_window_sec, 0);
  EXPECT_EQ(core::mergeDingTalkConfig(core::DefaultDingTalkConfig(), nullptr, &patch).aggregate_window_sec, 60);
  patch.aggregate_window_sec = -1;
  EXPECT_EQ(core::mergeDingTalkConfig(core::DefaultDingTalkConfig(), &stored, &patch).aggregate_window_sec, 90);
  patch.daily_limit_alert = 0;
  patch.message_format = "  ";
  auto out = core::mergeDingTalkConfig(core::DefaultDingTalkConfig(), &stored, &patch);
  EXPECT_EQ(out.daily_limit_alert, 0);
  EXPECT_EQ(out.message_format, "markdown");
}

TEST(RuntimeMerge, ProbeAgentAndMeaningfulTests) {
  core::ProbeAgentConfig patch;
  patch.agent_secret = "***";
  patch.default_node_id = "  node-2 ";
  core::ProbeAgentConfig stored;
  stored.agent_secret = "s";
  auto out = core::mergeProbeAgentConfig(core::DefaultProbeAgentConfig(), &stored, &patch);
  EXPECT_EQ(out.agent_secret, "s");
  EXPECT_EQ(out.default_node_id, "node-2");
  // Neither the patch nor the stored section sets this field, so 50 comes from the defaults.
  EXPECT_EQ(out.task_batch_size, 50);

  core::MailConfig m;
  // A section with nothing set does not count as meaningful. One tested field is enough to change
  // that, as the password and the host list show below.
  EXPECT_FALSE(core::legacyMailMeaningful(m));
  m.from_name = "x";  // not one of the tested fields
  EXPECT_FALSE(core::legacyMailMeaningful(m));
  m.smtp_pass = "p";
  EXPECT_TRUE(core::legacyMailMeaningful(m));
  core::DingTalkConfig d;
  EXPECT_FALSE(core::legacyDingTalkMeaningful(d));
  d.webhook_host_allowlist = {"h"};
  EXPECT_TRUE(core::legacyDingTalkMeaningful(d));
}

TEST(RuntimeFile, EmptyListsAreNullAndRoundTrip) {
  core::RuntimeConfigFile f;
  f.dingtalk = core::DingTalkConfig{};
  f.updated_at = 5;
  // The whole text is compared, so field order matters too. The unset mail, monitor and
  // probe_agent sections are left out entirely, while the fields of the one that is set are
  // written even when zero or empty.
  EXPECT_EQ(pj::Marshal(core::runtimeFileJSON(f)),
            R"({"dingtalk":{"enabled":false,"allow_insecure_webhook":false,"webhook_host_allowlist":null,)"
            R"("daily_limit_alert":0,"message_format":"","at_all_on_down":false,"timeout_sec":0,)"
            R"("aggregate_window_sec":0},"updated_at":5})");
  // Decoding must accept the null list and keep "section absent" apart from "section with empty
  // values": dingtalk comes back set and mail does not.
  auto back = core::decodeRuntimeFile(core::runtimeFileJSON(f));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->dingtalk);
  EXPECT_FALSE(back->mail);
  EXPECT_EQ(back->updated_at, 5);
}
