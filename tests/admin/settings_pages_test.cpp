// The monitor, mail and DingTalk settings pages of the running server: what each save
// stores, how it answers, and that the worker follows the monitor page without a restart.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "admin/admin_site.h"
#include "admin/settings_pages.h"
#include "support/test_target.h"

using namespace admintest;
using nlohmann::json;

TEST(AdminFormParse, IntegerRule) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"42", 42},    {" 7 ", 7},     {"+5", 5},          {"-3", -3},
               {"0", 0},      {"", 9},        {"x", 9},           {"4x", 9},
               {"--1", 9},    {"+-1", 9},     {"1.5", 9},         {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 9}};
  for (const auto& c : cases) EXPECT_EQ(admin::parseFormInt(c.text, 9), c.want) << "'" << c.text << "'";
}

TEST(AdminSettingsE2E, EachSaveStoresItsSectionOnly) {
  TILVAR_INSTALLED_SITE(site, R"({"mail":{"smtp_host":"smtp.old.example","smtp_user":"u","smtp_pass":"s3cr3t-pw",
                                  "from_email":"a@old.example"}})");
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string saved = packText("en", "admin.msg.config_saved");

  // Guards: sign-in redirect for visitors, 403 for plain users, nothing stored.
  auto anon = *site->server.request("POST", "/admin/settings/monitor", {}, "monitor_batch_size=5");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.header("Location"), "/login?redirect=%2Fadmin%2Fsettings%2Fmonitor");
  EXPECT_EQ(postForm(*site, "/admin/settings/monitor", user.cookie, "monitor_batch_size=5").status, 403);

  struct Case {
    std::string name, path, body;
    bool ajax;
    std::string location;                    // non-AJAX answer
    std::string section;                     // the section that may change
    std::function<void(const json&)> check;  // on that section
  };
  std::vector<Case> cases = {
      {"monitor edge values", "/admin/settings/monitor",
       "monitor_worker_enabled=+1&monitor_default_interval_sec=x&monitor_batch_size=0&"
       "monitor_alert_reminder_intervals=60,x,-5,,120&monitor_user_agent=+Probe/2+",
       false, "/admin/settings/monitor", "monitor",
       [](const json& m) {
         EXPECT_EQ(m["worker_enabled"], false);  // " 1" is not "1"
         EXPECT_EQ(m["default_interval_sec"], 300);
         EXPECT_EQ(m["batch_size"], 100);  // 0 keeps the stored size
         EXPECT_EQ(m["alert_reminder_intervals_sec"], json({60, 120}));
         EXPECT_EQ(m["user_agent"], "Probe/2");
       }},
      {"monitor zero interval, no reminders", "/admin/settings/monitor",
       "monitor_worker_enabled=1&monitor_default_interval_sec=0&monitor_alert_reminder_intervals=,x,", true, "",
       "monitor",
       [](const json& m) {
         EXPECT_EQ(m["worker_enabled"], true);
         EXPECT_EQ(m["default_interval_sec"], 0);
         EXPECT_EQ(m["alert_reminder_intervals_sec"], json({180, 360, 600, 1800, 3600}));
         EXPECT_EQ(m["user_agent"], "Probe/2");  // blank keeps it
       }},
      {"mail masked password and blank host", "/admin/settings/mail",
       "mail_enable=1&mail_smtp_host=&mail_smtp_pass=***&mail_smtp_port=2525&mail_from_name=Ops", false,
       "/admin/settings/mail?ok=1", "mail",
       [](const json& m) {
         EXPECT_EQ(m["enable"], true);
         EXPECT_EQ(m["smtp_host"], "smtp.old.example");
         EXPECT_EQ(m["smtp_pass"], "s3cr3t-pw");
         EXPECT_EQ(m["smtp_port"], 2525);
         EXPECT_EQ(m["from_name"], "Ops");
       }},
      {"mail blank password", "/admin/settings/mail", "mail_smtp_pass=&mail_smtp_user=+u2+", true, "", "mail",
       [](const json& m) {
         EXPECT_EQ(m["enable"], false);
         EXPECT_EQ(m["smtp_pass"], "s3cr3t-pw");
         EXPECT_EQ(m["smtp_user"], "u2");
       }},
      {"dingtalk allowlist and format", "/admin/settings/dingtalk",
       "dingtalk_enable=1&dingtalk_webhook_host_allowlist=+Hook.Example.COM+,+,OAPI.x.example+&"
       "dingtalk_message_format=ActionCard&dingtalk_timeout_sec=-4",
       false, "/admin/settings/dingtalk?ok=1", "dingtalk",
       [](const json& d) {
         EXPECT_EQ(d["enabled"], true);
         EXPECT_EQ(d["webhook_host_allowlist"], json({"hook.example.com", "oapi.x.example"}));
         EXPECT_EQ(d["message_format"], "markdown");
         EXPECT_GT(d["timeout_sec"].get<int64_t>(), 0);  // a negative keeps the stored one
       }},
      {"dingtalk only commas", "/admin/settings/dingtalk",
       "dingtalk_webhook_host_allowlist=,+,&dingtalk_message_format=actionCard", true, "", "dingtalk",
       [](const json& d) {
         EXPECT_EQ(d["webhook_host_allowlist"], json({"oapi.dingtalk.com"}));
         EXPECT_EQ(d["message_format"], "actionCard");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json before = runtimeFile(*site);
    auto r = postForm(*site, c.path, admin.cookie, c.body, c.ajax);
    if (c.ajax) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(jsonOf(r), json({{"data", {{"message", saved}}}, {"success", true}})) << r.body;
    } else {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.header("Location"), c.location);
    }
    json after = runtimeFile(*site);
    ASSERT_TRUE(after.is_object());
    c.check(after[c.section]);
    for (const char* other : {"mail", "monitor", "dingtalk", "probe_agent"}) {
      if (other != c.section) {
        EXPECT_EQ(after[other], before[other]) << other;
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat((site->server.dir() + "/cache/runtime_config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The pages show what was stored; the password only as "***".
  auto mail = *site->server.get("/admin/settings/mail", {{"Cookie", admin.cookie}});
  EXPECT_EQ(mail.status, 200);
  EXPECT_TRUE(contains(mail.body, R"(name="mail_smtp_pass" value="***")")) << mail.body;
  EXPECT_FALSE(contains(mail.body, "s3cr3t-pw"));
  EXPECT_TRUE(contains(mail.body, R"(value="u2")"));
  auto monitorPage = *site->server.get("/admin/settings/monitor", {{"Cookie", admin.cookie}});
  EXPECT_TRUE(contains(monitorPage.body, R"(value="180,360,600,1800,3600")")) << monitorPage.body;
  auto ding = *site->server.get("/admin/settings/dingtalk?ok=1", {{"Cookie", admin.cookie}});
  EXPECT_TRUE(contains(ding.body, saved));
  EXPECT_TRUE(contains(ding.body, "oapi.dingtalk.com"));
  EXPECT_FALSE(contains(site->server.get("/admin/settings/dingtalk", {{"Cookie", admin.cookie}})->body, saved));

  // A User-Agent that would add header lines is refused and nothing is stored.
  json before = runtimeFile(*site);
  for (bool ajax : {false, true}) {
    auto bad = postForm(*site, "/admin/settings/monitor", admin.cookie,
                        "monitor_worker_enabled=1&monitor_user_agent=Probe%0d%0aX-Evil:+1", ajax);
    EXPECT_EQ(bad.status, 400);
    std::string want = packText("en", "admin.monitor.err_user_agent");
    if (ajax) {
      EXPECT_EQ(jsonOf(bad), json({{"message", want}, {"success", false}})) << bad.body;
    } else {
      EXPECT_TRUE(contains(bad.body, want)) << bad.body;
    }
  }
  EXPECT_EQ(runtimeFile(*site), before);
}

TEST(AdminSettingsE2E, WorkerFollowsTheMonitorPageWithoutRestart) {
  testsupport::TestTarget target;
  ::setenv("TILVAR_PROBE_ALLOW_LOOPBACK", "1", 1);
  TILVAR_INSTALLED_SITE(site, R"({"monitor":{"worker_enabled":true,"scheduler_tick_sec":1}})");
  auto admin = site->addUser("root", 1);
  auto now = std::time(nullptr);
  auto id = site->database->db().InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
      "VALUES (?, 'w', ?, 'GET', 1, 5, 200, 1, 'local', 'default', 1, ?, ?, ?)",
      {admin.id, target.url("/ok"), now - 5, now, now});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(site->database->db()
                  .InsertPrepared("INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
                                  "next_check_at, created_at, updated_at) VALUES (?, 'local', 'default', ?, ?, ?)",
                                  {*id, now - 5, now, now})
                  .has_value());
  bool started = site->server.start();
  ::unsetenv("TILVAR_PROBE_ALLOW_LOOPBACK");
  ASSERT_TRUE(started) << site->server.log();

  ASSERT_TRUE(waitFor([&] { return target.hits("/ok") >= 2; })) << site->server.log();
  EXPECT_EQ(postForm(*site, "/admin/settings/monitor", admin.cookie, "monitor_alert_reminder_intervals=").status,
            302);
  // A batch that read the settings before the save may still finish; after it nothing more.
  auto settled = [&] {
    int64_t a = target.hits("/ok");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // two ticks
    return target.hits("/ok") == a;
  };
  ASSERT_TRUE(waitFor(settled)) << "checks went on after switching the worker off";
  int64_t off = target.hits("/ok");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // three ticks with the worker off
  EXPECT_EQ(target.hits("/ok"), off);

  EXPECT_EQ(postForm(*site, "/admin/settings/monitor", admin.cookie, "monitor_worker_enabled=1").status, 302);
  EXPECT_TRUE(waitFor([&] { return target.hits("/ok") >= off + 2; })) << site->server.log();
}
