// Two server processes on one database, as behind a load balancer: only the one whose runtime
// settings switch the worker on checks monitors.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/installed_site.h"
#include "support/test_target.h"

using namespace std::chrono_literals;

namespace {

// Rows of every monthly check-log table for the monitor: {all, down}.
std::pair<int64_t, int64_t> checkLogRows(platform::db::Database& db, int64_t monitorID) {
  auto tables = db.GetAllPrepared(
      "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE() "
      "AND table_name LIKE 'tl\\_check\\_logs\\_%'");
  EXPECT_TRUE(tables);
  std::pair<int64_t, int64_t> n{0, 0};
  if (!tables) return n;
  for (const auto& row : *tables) {
    std::string t = platform::db::toString(row.at("t"));
    // Names from the catalogue, of the one strict form the server makes.
    if (t.size() != 20 || t.find_first_not_of("0123456789", 14) != std::string::npos) continue;
    auto all = db.GetOnePrepared("SELECT COUNT(*) FROM " + t + " WHERE monitor_id = ?", {monitorID});
    auto down = db.GetOnePrepared("SELECT COUNT(*) FROM " + t + " WHERE monitor_id = ? AND is_up = 0", {monitorID});
    EXPECT_TRUE(all && down);
    if (all) n.first += platform::db::toInt64(*all);
    if (down) n.second += platform::db::toInt64(*down);
  }
  return n;
}

TEST(TwoProcessesE2E, OnlyTheProcessWithTheWorkerOnChecks) {
  testsupport::TestTarget target;
  target.setStatus("/ok", 200);
  TILVAR_INSTALLED_SITE(checker, R"({"monitor": {"worker_enabled": true, "scheduler_tick_sec": 1}})");
  TILVAR_INSTALLED_SITE(web, R"({"monitor": {"worker_enabled": false, "scheduler_tick_sec": 1}})");
  // The second process has a project directory of its own and the first one's database.
  web->config["database"] = checker->config["database"];
  web->writeConfig();

  auto& db = checker->database->db();
  auto owner = checker->addUser("ops", 2);
  const int64_t now = std::time(nullptr);
  // Due at once and again every second: due rows are before both processes all the time.
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
      "VALUES (?, 'Shop', ?, 'GET', 1, 5, 200, 1, 'local', 'default', 1, ?, ?, ?)",
      {owner.id, target.url("/ok"), now - 10, now, now});
  ASSERT_TRUE(id);
  ASSERT_TRUE(db.InsertPrepared(
      "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, created_at, "
      "updated_at) VALUES (?, 'local', 'default', ?, ?, ?)",
      {*id, now - 10, now, now}));

  // The worker-off process may not probe loopback: a check of its own would be a down row.
  unsetenv("TILVAR_PROBE_ALLOW_LOOPBACK");
  ASSERT_TRUE(web->server.start()) << web->server.log();
  setenv("TILVAR_PROBE_ALLOW_LOOPBACK", "1", 1);
  bool started = checker->server.start();
  unsetenv("TILVAR_PROBE_ALLOW_LOOPBACK");
  ASSERT_TRUE(started) << checker->server.log();

  // Three checks of the worker take more than two of the other process's ticks.
  ASSERT_TRUE(target.waitForHits("/ok", 3, 60s)) << checker->server.log();
  // The web process serves all the same: the same site from the same database.
  auto page = web->server.get("/", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Both stop with their check tasks ended: nothing is written after this.
  checker->server.stop();
  web->server.stop();

  auto [rows, down] = checkLogRows(db, *id);
  EXPECT_EQ(rows, target.hits("/ok"));
  EXPECT_EQ(down, 0) << web->server.log();
  std::string webLog = web->server.log();
  EXPECT_NE(webLog.find("[worker] monitor worker 当前未启用"), std::string::npos) << webLog;
  EXPECT_EQ(webLog.find("[worker] monitor worker started"), std::string::npos) << webLog;
  EXPECT_NE(checker->server.log().find("[worker] monitor worker started"), std::string::npos);
}

}  // namespace
