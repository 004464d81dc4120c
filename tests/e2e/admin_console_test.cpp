// The admin overview pages against a seeded database and a generated IP database.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <ctime>

#include "monitor/check_log_tables.h"
#include "platform/http/url.h"
#include "support/installed_site.h"
#include "support/xdb_maker.h"

using testsupport::InstalledSite;
using testsupport::SiteUser;

namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The worker stays off (a switch the runtime settings hold; config.json's alone is taken for
// unset): the seeded monitors are due at once, and their checks (of names outside the machine)
// would add check logs to the counts the pages show at a moment no one can tell.
constexpr const char* kSite = "{}";
void workerOff(InstalledSite& site) {
  site.server.writeFile("cache/runtime_config.json", R"({"monitor":{"worker_enabled":false}})");
}

struct Seed {
  SiteUser admin, plain;
  int64_t alice = 0, bob = 0, carol = 0;
  int64_t downMonitor = 0, pausedMonitor = 0, secretMonitor = 0;
  int checks = 0, failures = 0;
};

// Users: root (admin), alice and bob active, carol status 0, dave status 3. Monitors: one down,
// one paused and down, one up with a credential in a custom header, one deleted. Check logs
// within the last day (105 for the down monitor, every other one failed) and alert events.
Seed seed(InstalledSite& site) {
  workerOff(site);
  auto& db = site.database->db();
  const int64_t now = std::time(nullptr);
  Seed s;
  s.admin = site.addUser("root", 1);
  s.plain = site.addUser("alice", 2);
  s.alice = s.plain.id;
  s.bob = site.addUser("bob", 2).id;
  s.carol = site.addUser("carol", 2).id;
  int64_t dave = site.addUser("dave", 2).id;
  (void)db.UpdatePrepared("UPDATE tl_users SET email='alice@example.com', last_ip='10.0.0.1', last_time=?, "
                          "password='$2b$10$hashhashhashhashhashhu' WHERE id=?",
                          {now, s.alice});
  (void)db.UpdatePrepared("UPDATE tl_users SET last_ip=' 1.0.0.7 ', max_monitors=4 WHERE id=?", {s.bob});
  (void)db.UpdatePrepared("UPDATE tl_users SET status=0 WHERE id=?", {s.carol});
  (void)db.UpdatePrepared("UPDATE tl_users SET status=3 WHERE id=?", {dave});

  auto monitor = [&](int64_t user, const char* name, int status, int state, const char* headers) {
    return *db.InsertPrepared(
        "INSERT INTO tl_monitors (user_id, name, url, status, current_state, custom_headers, last_checked_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {user, name, std::string("https://") + name + ".example.com/health", status, state,
         headers ? platform::db::Arg(headers) : platform::db::Arg(nullptr), now - 30});
  };
  s.downMonitor = monitor(s.alice, "alpha-down", 1, 2, nullptr);
  s.pausedMonitor = monitor(s.alice, "paused-down", 2, 2, nullptr);
  s.secretMonitor = monitor(s.bob, "bravo-up", 1, 1, R"({"Authorization":"Bearer secret-xyz"})");
  monitor(s.bob, "deleted", 0, 2, nullptr);

  for (int i = 0; i < 105; ++i) {
    monitor::CheckLogEntry e{.MonitorID = s.downMonitor, .StatusCode = i % 2 ? 503 : 200, .ResponseMs = 10 + i,
                             .IsUp = i % 2 ? 0 : 1, .ErrorType = i % 2 ? "status" : "",
                             .CheckedAt = now - 2000 + i};
    EXPECT_TRUE(monitor::InsertCheckLog(db, e).has_value());
    s.failures += i % 2;
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(monitor::InsertCheckLog(db, {.MonitorID = s.secretMonitor, .StatusCode = 200, .IsUp = 1,
                                             .CheckedAt = now - 500 + i})
                    .has_value());
  s.checks = 108;
  for (int64_t at : {now - 100, now - 50, now - 90000})
    (void)db.InsertPrepared("INSERT INTO tl_alert_events (monitor_id, user_id, event_type, created_at) VALUES (?, ?, 'down', ?)",
                            {s.downMonitor, s.alice, at});

  testsupport::XdbSpec xdb;
  xdb.ranges = {{"1.0.0.0", "1.0.0.255", "中国|广东省|深圳市|电信|CN"}};
  site.server.writeFile("data/ip2region/ip2region_v4.xdb", testsupport::buildXdb(xdb).bytes);
  return s;
}

std::string statValue(const std::string& body, const std::string& name) {
  std::string v;
  RE2::PartialMatch(body, "data-stat=\"" + name + "\">(\\d+)<", &v);
  return v;
}

std::vector<std::pair<int64_t, int64_t>> logRows(const std::string& body, std::string* ups = nullptr) {
  std::vector<std::pair<int64_t, int64_t>> rows;
  re2::StringPiece in(body);
  int64_t id, monitor;
  std::string up;
  while (RE2::FindAndConsume(&in, R"re(data-log-row="(\d+)" data-monitor="(\d+)" data-up="(\d)")re", &id, &monitor, &up)) {
    rows.emplace_back(id, monitor);
    if (ups) *ups += up;
  }
  return rows;
}

std::string postForm(InstalledSite& site, const SiteUser& u, const std::string& path, const std::string& body,
                     int* status) {
  auto r = site.server.request("POST", path,
                               {{"Cookie", u.cookie}, {"Content-Type", "application/x-www-form-urlencoded"}}, body);
  *status = r ? r->status : 0;
  return r ? (r->status == 302 ? r->header("Location") : r->body) : "";
}

}  // namespace

TEST(AdminConsoleE2E, GuardsAndDashboard) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Seed s = seed(*site);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  for (const char* path : {"/admin", "/admin/", "/admin/users", "/admin/monitors", "/admin/check-logs",
                           "/admin/check-log-tables", "/admin/settings"}) {
    SCOPED_TRACE(path);
    auto anon = site->server.get(path);
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 302);
    EXPECT_EQ(anon->header("Location"), "/login?redirect=" + platform::http::queryEscape(path));
    auto user = site->server.get(path, {{"Cookie", s.plain.cookie}});
    ASSERT_TRUE(user);
    EXPECT_EQ(user->status, 403);
    EXPECT_EQ(user->body, "无权访问后台\n");
  }
  auto settings = site->server.get("/admin/settings", {{"Cookie", s.admin.cookie}});
  EXPECT_EQ(settings->status, 302);
  EXPECT_EQ(settings->header("Location"), "/admin/settings/system");
  auto unknown = site->server.get("/admin/no-such-page", {{"Cookie", s.admin.cookie}, {"Accept", "text/html"}});
  EXPECT_EQ(unknown->status, 404);

  for (const char* path : {"/admin", "/admin/"}) {
    auto r = site->server.get(path, {{"Cookie", s.admin.cookie}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(statValue(r->body, "users"), "3");     // status 0 and 3 not counted
    EXPECT_EQ(statValue(r->body, "monitors"), "3");  // the paused one counts, the deleted one not
    EXPECT_EQ(statValue(r->body, "checks"), std::to_string(s.checks));
    EXPECT_EQ(statValue(r->body, "failures"), std::to_string(s.failures));
    EXPECT_EQ(statValue(r->body, "alerts"), "2");
    EXPECT_TRUE(contains(r->body, "data-down-monitor=\"" + std::to_string(s.downMonitor) + "\""));
    EXPECT_FALSE(contains(r->body, "data-down-monitor=\"" + std::to_string(s.pausedMonitor) + "\""));
    EXPECT_TRUE(contains(r->body, "id=\"admin-update-slot\""));
  }
}

TEST(AdminConsoleE2E, UsersListAndForm) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Seed s = seed(*site);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& db = site->database->db();
  auto userState = [&](int64_t id) {
    auto row = db.GetRowPrepared("SELECT max_monitors, status FROM tl_users WHERE id=?", {id});
    return std::to_string(platform::db::toInt64(**row, "max_monitors")) + "/" +
           std::to_string(platform::db::toInt64(**row, "status"));
  };

  auto page = site->server.get("/admin/users", {{"Cookie", s.admin.cookie}});
  ASSERT_EQ(page->status, 200);
  EXPECT_TRUE(contains(page->body, "<span data-geo>Private network</span>")) << page->body;
  EXPECT_TRUE(contains(page->body, "<span data-geo>China · Guangdong · Shenzhen</span>"));
  EXPECT_FALSE(contains(page->body, "alice@example.com"));  // masked
  EXPECT_FALSE(contains(page->body, "$2b$10$"));
  auto token = db.GetOnePrepared("SELECT login_token FROM tl_users WHERE id=?", {s.alice});
  EXPECT_FALSE(contains(page->body, platform::db::toString(*token)));

  const std::string uid = std::to_string(s.bob), self = std::to_string(s.admin.id);
  struct Case {
    std::string body;
    int status;
    std::string answer;
    int64_t user;
    std::string stateAfter;
  } cases[] = {
      {"user_id=" + uid + "&max_monitors=7&status=x", 400, "bad request\n", s.bob, "4/1"},
      {"user_id=" + uid + "&status=0", 400, "bad request\n", s.bob, "4/1"},
      {"user_id=" + uid + "&max_monitors=&status=0", 400, "bad request\n", s.bob, "4/1"},
      {"user_id=" + self + "&max_monitors=5&status=0", 302, "/admin/users?err=self", s.admin.id, "0/1"},
      {"user_id=999999&max_monitors=5&status=0", 302, "/admin/users?ok=1", s.bob, "4/1"},
      {"user_id=" + uid + "&max_monitors=7&status=0", 302, "/admin/users?ok=1", s.bob, "7/0"},
      // More than the quota column holds: the database refuses it and the page must not say saved.
      {"user_id=" + uid + "&max_monitors=3000000000&status=1", 302, "/admin/users?err=save", s.bob, "7/0"},
      {"user_id=" + self + "&max_monitors=9&status=1", 302, "/admin/users?ok=1", s.admin.id, "9/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int status = 0;
    EXPECT_EQ(postForm(*site, s.admin, "/admin/users", c.body, &status), c.answer);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(userState(c.user), c.stateAfter);
  }
  auto refused = site->server.get("/admin/users?err=self", {{"Cookie", s.admin.cookie}});
  EXPECT_TRUE(contains(refused->body, "You cannot disable your own account."));
  auto unsaved = site->server.get("/admin/users?err=save", {{"Cookie", s.admin.cookie}});
  EXPECT_TRUE(contains(unsaved->body, "The user could not be saved; nothing was changed.")) << unsaved->body;
}

// Sign-in places are named in the build's language even where the site defaults to another one.
TEST(AdminConsoleE2E, SignInPlacesKeepTheBuildLanguage) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"default":"zh-cn"}})");
  Seed s = seed(*site);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto page = site->server.get("/admin/users", {{"Cookie", s.admin.cookie}});
  ASSERT_EQ(page->status, 200);
  EXPECT_TRUE(contains(page->body, "<span data-geo>Private network</span>")) << page->body;
  EXPECT_TRUE(contains(page->body, "<span data-geo>China · Guangdong · Shenzhen</span>"));
  EXPECT_FALSE(contains(page->body, "<span data-geo>内网</span>"));
}

TEST(AdminConsoleE2E, MonitorsAndCheckLogs) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Seed s = seed(*site);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  auto monitors = site->server.get("/admin/monitors", {{"Cookie", s.admin.cookie}});
  ASSERT_EQ(monitors->status, 200);
  EXPECT_FALSE(contains(monitors->body, "secret-xyz"));
  EXPECT_TRUE(contains(monitors->body, "Authorization"));
  EXPECT_TRUE(contains(monitors->body, "data-monitor-row=\"" + std::to_string(s.pausedMonitor) + "\""));
  EXPECT_FALSE(contains(monitors->body, "deleted.example.com"));
  auto bad = site->server.get("/admin/monitors?user_id=abc", {{"Cookie", s.admin.cookie}});
  EXPECT_FALSE(contains(bad->body, "data-monitor-row="));
  EXPECT_TRUE(contains(bad->body, "Monitors of user abc."));
  auto bobs = site->server.get("/admin/monitors?user_id=" + std::to_string(s.bob), {{"Cookie", s.admin.cookie}});
  EXPECT_TRUE(contains(bobs->body, "data-monitor-row=\"" + std::to_string(s.secretMonitor) + "\""));
  EXPECT_FALSE(contains(bobs->body, "data-monitor-row=\"" + std::to_string(s.downMonitor) + "\""));

  auto one = site->server.get("/admin/check-logs?monitor_id=" + std::to_string(s.downMonitor),
                              {{"Cookie", s.admin.cookie}});
  ASSERT_EQ(one->status, 200);
  auto rows = logRows(one->body);
  ASSERT_EQ(rows.size(), 100u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].second, s.downMonitor);
    if (i) {
      EXPECT_LT(rows[i].first, rows[i - 1].first);  // newest first
    }
  }
  std::string ups;
  auto down = site->server.get("/admin/check-logs?result=down", {{"Cookie", s.admin.cookie}});
  EXPECT_EQ(logRows(down->body, &ups).size(), size_t(s.failures));
  EXPECT_EQ(ups, std::string(s.failures, '0'));
  ups.clear();
  auto keyword = site->server.get("/admin/check-logs?q=bravo&result=up", {{"Cookie", s.admin.cookie}});
  EXPECT_EQ(logRows(keyword->body, &ups).size(), 3u);
  // unknown values filter nothing, but count as a filter
  auto loose = site->server.get("/admin/check-logs?result=UP&monitor_id=-3", {{"Cookie", s.admin.cookie}});
  EXPECT_EQ(logRows(loose->body).size(), 100u);
  EXPECT_TRUE(contains(loose->body, "href=\"/admin/check-logs\">Clear</a>"));

  // An owner's basic-auth password never reaches the console: dashboard, monitors, check logs.
  (void)site->database->db().UpdatePrepared("UPDATE tl_monitors SET url=? WHERE id=?",
                                            {"https://ops:hunter2@alpha-down.example.com/health", s.downMonitor});
  for (const char* path : {"/admin", "/admin/monitors", "/admin/check-logs?q=alpha"}) {
    SCOPED_TRACE(path);
    auto r = site->server.get(path, {{"Cookie", s.admin.cookie}});
    ASSERT_EQ(r->status, 200);
    EXPECT_FALSE(contains(r->body, "hunter2"));
    EXPECT_TRUE(contains(r->body, "https://ops:***@alpha-down.example.com/health")) << r->body;
  }
}

TEST(AdminConsoleE2E, CheckLogTables) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Seed s = seed(*site);
  ASSERT_TRUE(monitor::EnsureCheckLogTable(site->database->db(), "tl_check_logs_202001").has_value());
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string current = monitor::CheckLogTableForUnix(0);

  auto page = site->server.get("/admin/check-log-tables", {{"Cookie", s.admin.cookie}});
  ASSERT_EQ(page->status, 200);
  EXPECT_TRUE(contains(page->body, "data-table=\"tl_check_logs_202001\""));
  EXPECT_TRUE(contains(page->body, "data-table=\"" + current + "\""));
  EXPECT_FALSE(contains(page->body, "value=\"" + current + "\""));  // no box to drop this month's

  int status = 0;
  EXPECT_EQ(postForm(*site, s.admin, "/admin/check-log-tables", "confirm=1", &status), "/admin/check-log-tables?err=empty");
  EXPECT_EQ(status, 302);
  EXPECT_EQ(postForm(*site, s.admin, "/admin/check-log-tables", "tables=" + current, &status),
            "/admin/check-log-tables?err=" + platform::http::queryEscape("不能删除当月日志表 " + current));
  EXPECT_EQ(postForm(*site, s.admin, "/admin/check-log-tables", "tables=+TL_CHECK_LOGS_202001+", &status),
            "/admin/check-log-tables?ok=1");
  auto gone = site->database->db().GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
      "'tl_check_logs_202001'");
  EXPECT_EQ(platform::db::toInt64(*gone), 0);
  auto after = site->server.get("/admin/check-log-tables?ok=1", {{"Cookie", s.admin.cookie}});
  EXPECT_TRUE(contains(after->body, "Tables dropped: 1."));
  auto refused = site->server.get("/admin/check-log-tables?err=" + platform::http::queryEscape("不能删除当月日志表 " + current),
                                  {{"Cookie", s.admin.cookie}});
  EXPECT_TRUE(contains(refused->body, "This month&#39;s table " + current + " cannot be dropped."));
}
