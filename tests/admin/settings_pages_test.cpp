// The monitor, mail and DingTalk settings pages of the running server: what each save stores
// and how it answers; and that a running worker follows the monitor page's save without a restart.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "admin/admin_site.h"
#include "admin/settings_pages.h"
#include "core/database.h"
#include "monitor/probe.h"
#include "monitor/worker.h"
#include "platform/http/request.h"
#include "support/page_form.h"
#include "support/temp_dir.h"
#include "support/test_config.h"
#include "support/test_db.h"
#include "support/test_target.h"

using namespace admintest;
using nlohmann::json;

namespace {

// The settings form of the page at path as a browser posts it: body's fields, then the rest of
// the form with the values the page shows.
std::string browserForm(testsupport::InstalledSite& site, const std::string& cookie, const std::string& path,
                        const std::string& body) {
  auto page = site.server.get(path, {{"Cookie", cookie}});
  EXPECT_TRUE(page && page->status == 200) << path;
  return testsupport::PageForm(page ? page->body : "", "action=\"" + path + "\"").complete(body);
}

}  // namespace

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
  auto anon = *site->server.request("POST", "/admin/settings/monitor",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}}, "monitor_batch_size=5");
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
    auto r = postForm(*site, c.path, admin.cookie, browserForm(*site, admin.cookie, c.path, c.body), c.ajax);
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
                        browserForm(*site, admin.cookie, "/admin/settings/monitor",
                                    "monitor_worker_enabled=1&monitor_user_agent=Probe%0d%0aX-Evil:+1"),
                        ajax);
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

// The running worker follows the monitor page's save without a restart: switched off, it checks
// nothing over several of its ticks; switched on again, it checks at the next ones. The worker runs
// in this process so the test can wait on its ticks instead of on the clock.
TEST(AdminSettingsWorker, MonitorPageSaveSwitchesTheRunningWorker) {
  if (!testsupport::testDBServerOptions()) GTEST_SKIP() << testsupport::kNoTestDB;
  auto made = testsupport::TestDatabase::create(true);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  std::unique_ptr<testsupport::TestDatabase> tdb = std::move(*made);
  core::setProcessDB(tdb->shared());
  testsupport::TempDir dir;
  testsupport::loadTestConfig(dir.path().string(), {{"monitor", {{"worker_enabled", true}, {"scheduler_tick_sec", 1}}}});
  monitor::ProbeAddressAllowance allow;
  allow.loopback = true;
  monitor::SetProbeAddressAllowanceForTesting(allow);
  testsupport::TestTarget target;

  auto& db = tdb->db();
  const int64_t now = std::time(nullptr);
  auto user = db.InsertPrepared(
      "INSERT INTO tl_users (username, email, password, role, status, created_at) VALUES ('w', 'w@example.test', 'x', "
      "2, 1, ?)",
      {now});
  ASSERT_TRUE(user.has_value()) << user.error().message;
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
      "VALUES (?, 'w', ?, 'GET', 1, 5, 200, 1, 'local', 'default', 1, ?, ?, ?)",
      {*user, target.url("/ok"), now - 5, now, now});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(db.InsertPrepared("INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
                                "next_check_at, created_at, updated_at) VALUES (?, 'local', 'default', ?, ?, ?)",
                                {*id, now - 5, now, now})
                  .has_value());

  std::mutex mu;
  std::condition_variable cv;
  int64_t ticks = 0;
  monitor::WorkerOptions opts;
  opts.onTick = [&](int64_t n) {
    std::lock_guard lock(mu);
    ticks = n;
    cv.notify_all();
  };
  monitor::Worker worker(opts);
  worker.Start(nullptr);
  // Evaluates pred after each tick (its checks are done by then); false when it still fails after
  // maxTicks more ticks.
  auto untilTick = [&](auto pred, int64_t maxTicks) {
    std::unique_lock lock(mu);
    for (int64_t seen = ticks, waited = 0;; ++waited) {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      if (ok) return true;
      if (waited >= maxTicks) return false;
      // A guard against a worker that stopped ticking, not a measure of speed.
      if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return ticks > seen; })) return false;
      seen = ticks;
    }
  };
  auto waitTicks = [&](int64_t n) {
    int64_t until = 0;
    {
      std::lock_guard lock(mu);
      until = ticks + n;
    }
    return untilTick(
        [&] {
          std::lock_guard lock(mu);
          return ticks >= until;
        },
        n + 1);
  };
  // The monitor page's own save, as its form posts it.
  auto save = [](std::string body) {
    auto r = platform::http::Request::make("POST", "/admin/settings/monitor");
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(body);
    return admin::saveAdminMonitorSettings(r);
  };

  EXPECT_TRUE(untilTick([&] { return target.hits("/ok") >= 2; }, 30));
  ASSERT_TRUE(save("monitor_alert_reminder_intervals=").has_value());  // the switch left unticked
  ASSERT_TRUE(waitTicks(1));  // a batch under way when the switch flipped may still end
  const int64_t off = target.hits("/ok");
  ASSERT_TRUE(waitTicks(3));
  EXPECT_EQ(target.hits("/ok"), off);

  ASSERT_TRUE(save("monitor_worker_enabled=1").has_value());
  EXPECT_TRUE(untilTick([&] { return target.hits("/ok") >= off + 2; }, 10));

  worker.Stop();
  monitor::SetProbeAddressAllowanceForTesting(std::nullopt);
  core::setProcessDB(nullptr);
}
