// Rows MariaDB reads for one admin check-log view, counted by the session's Handler_read%
// counters around the query: a property of the plan, not a timing. A month of 83,200 checks on a
// small, a middle and a large site, with the tables' statistics as the fill left them and after
// ANALYZE: the plan must not depend on them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "admin/dashboard.h"
#include "monitor/check_log_pages.h"
#include "monitor/check_log_tables.h"
#include "support/old_check_log_tables.h"
#include "support/test_db.h"

namespace {

using monitor::CheckLogQuery;
using platform::db::Database;

constexpr int64_t kRows = 83200;
constexpr int64_t kMaxReads = 5000;

// Every row and index entry the session has read so far.
int64_t handlerReads(Database& one) {
  auto rows = one.GetAllPrepared("SHOW SESSION STATUS LIKE 'Handler_read%'");
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  int64_t sum = 0;
  if (rows)
    for (const auto& r : *rows) sum += platform::db::toInt64(r, "Value");
  return sum;
}

// One connection, so the session counters see every statement of a page.
auto openOneConnection(testsupport::TestDatabase& tdb) {
  auto opts = tdb.options();
  opts.maxOpen = 1;
  opts.maxIdle = 1;
  return platform::db::openDatabase(opts);
}

// Monitors 1..n of user 1, all active.
bool addMonitors(Database& db, int64_t n) {
  auto r = db.UpdatePrepared(fmt::format(
      "INSERT INTO tl_monitors (id, user_id, name, url, status) SELECT seq, 1, CONCAT('site ', seq), "
      "CONCAT('https://s', seq, '.example/'), 1 FROM seq_1_to_{}",
      n));
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value();
}

class CheckLogReadsTest : public testing::TestWithParam<int> {};

TEST_P(CheckLogReadsTest, AdminViewsReadAFewThousandRowsAtMost) {
  const int monitors = GetParam();
  TILVAR_TEST_DB(tdb, true);
  auto opened = openOneConnection(*tdb);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Database& one = **opened;
  auto& db = tdb->db();

  ASSERT_TRUE(addMonitors(db, monitors));
  // This month's table; one check in 400 is down, the monitors take turns.
  const std::string table = monitor::CheckLogTableForUnix(0);
  ASSERT_TRUE(monitor::EnsureCheckLogTable(db, table).has_value());
  const int64_t now = std::time(nullptr);
  auto filled = db.UpdatePrepared(
      fmt::format("INSERT INTO {} (monitor_id, status_code, response_ms, is_up, error_type, checked_at) "
                  "SELECT seq % ? + 1, IF(seq % 400 = 0, 503, 200), 80, seq % 400 <> 0, "
                  "IF(seq % 400 = 0, 'unexpected_status', ''), ? - ? + seq DIV 40 FROM seq_1_to_{}",
                  table, kRows),
      {static_cast<int64_t>(monitors), now, kRows / 40});
  ASSERT_TRUE(filled.has_value()) << filled.error().message;
  ASSERT_EQ(*filled, kRows);

  CheckLogQuery admin;  // the admin list's filter
  admin.Limit = 100;
  admin.JoinMonitor = true;
  struct View {
    const char* name;
    CheckLogQuery q;
    size_t rows;
  };
  View all{"unfiltered", admin, 100}, down{"down only", admin, 100}, mon{"one monitor", admin, 0},
      monDown{"one monitor, down only", admin, 0};
  down.q.DownOnly = true;
  mon.q.MonitorID = monitors / 2 + 1;
  mon.rows = std::min<size_t>(100, kRows / monitors);
  monDown.q = mon.q;
  monDown.q.DownOnly = true;
  for (const char* stats : {"as filled", "after ANALYZE"}) {
    if (std::string(stats) == "after ANALYZE") {
      ASSERT_TRUE(db.GetAllPrepared(fmt::format("ANALYZE TABLE tl_monitors, {}", table)).has_value());
    }
    for (const auto& v : {all, down, mon, monDown}) {
      const int64_t idle0 = handlerReads(one), idle = handlerReads(one) - idle0;
      const int64_t before = handlerReads(one);
      auto rows = monitor::QueryCheckLogs(one, v.q);
      const int64_t read = handlerReads(one) - before - idle;
      ASSERT_TRUE(rows.has_value()) << v.name << ": " << rows.error().message;
      if (v.rows > 0) {
        EXPECT_EQ(rows->size(), v.rows) << v.name;
      }
      for (const auto& r : *rows) {
        if (v.q.DownOnly) {
          EXPECT_EQ(platform::db::toInt64(r, "is_up"), 0) << v.name;
        }
        if (v.q.MonitorID > 0) {
          EXPECT_EQ(platform::db::toInt64(r, "monitor_id"), v.q.MonitorID) << v.name;
        }
        EXPECT_FALSE(platform::db::toString(r, "monitor_name").empty()) << v.name;
      }
      EXPECT_LE(read, kMaxReads) << v.name << ", " << monitors << " monitors, statistics " << stats;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, CheckLogReadsTest, testing::Values(10, 100, 10000),
                         [](const auto& info) { return std::to_string(info.param) + "Monitors"; });

// The dashboard's figures of the last day on a month of 83,200 checks, 17,280 of them in the last
// 24 hours (one in 400 down), and a month of alerts, viewed again and again on one connection between the other check-log
// reads of the site (a monitor's chart, the admin list, a logs page): the server re-runs the
// connection's kept statements, and a re-run must not walk the month.
class DashboardReadsTest : public testing::TestWithParam<int> {};

TEST_P(DashboardReadsTest, EachViewReadsAboutTheLastDay) {
  const int monitors = GetParam();
  TILVAR_TEST_DB(tdb, true);
  auto opened = openOneConnection(*tdb);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Database& one = **opened;
  auto& db = tdb->db();

  ASSERT_TRUE(db.UpdatePrepared("INSERT INTO tl_users (id, username, status) VALUES (1, 'boss', 1)").has_value());
  ASSERT_TRUE(db.UpdatePrepared(fmt::format(
                     "INSERT INTO tl_monitors (id, user_id, name, url, status, current_state, last_checked_at) "
                     "SELECT seq, 1, CONCAT('site ', seq), CONCAT('https://s', seq, '.example/'), 1, "
                     "IF(seq % 50 = 0, 2, 1), seq FROM seq_1_to_{}",
                     monitors))
                  .has_value());
  // Rows 1..65,920 every 18 s from 15 days ago, then one every 5 s over the last day. All go to
  // this month's table (the dashboard reads it whatever the day of the month).
  constexpr int64_t kOld = 65920, kRecent = kRows - kOld;
  const std::string table = monitor::CheckLogTableForUnix(0);
  ASSERT_TRUE(monitor::EnsureCheckLogTable(db, table).has_value());
  const int64_t now = std::time(nullptr);
  auto filled = db.UpdatePrepared(
      fmt::format("INSERT INTO {} (monitor_id, status_code, response_ms, is_up, error_type, checked_at) "
                  "SELECT seq % ? + 1, IF(seq % 400 = 0, 503, 200), 80, seq % 400 <> 0, "
                  "IF(seq % 400 = 0, 'unexpected_status', ''), "
                  "IF(seq <= ?, ? - 15 * 86400 + seq * 18, ? - 86400 + (seq - ?) * 5) FROM seq_1_to_{}",
                  table, kRows),
      {static_cast<int64_t>(monitors), kOld, now, now, kOld});
  ASSERT_TRUE(filled.has_value()) << filled.error().message;
  ASSERT_EQ(*filled, kRows);
  // A month of alerts, 200 of them in the last day.
  constexpr int64_t kAlerts = 30000, kRecentAlerts = 200;
  auto alerted = db.UpdatePrepared(
      fmt::format("INSERT INTO tl_alert_events (monitor_id, user_id, event_type, created_at) "
                  "SELECT seq % ? + 1, 1, 'down', IF(seq <= ?, ? - 30 * 86400 + seq * 80, ? - 86400 + (seq - ?) * 400) "
                  "FROM seq_1_to_{}",
                  kAlerts),
      {static_cast<int64_t>(monitors), kAlerts - kRecentAlerts, now, now, kAlerts - kRecentAlerts});
  ASSERT_TRUE(alerted.has_value()) << alerted.error().message;
  const int64_t recentDown = kRows / 400 - kOld / 400;
  const int64_t budget = 2 * kRecent + 5000;

  CheckLogQuery chart;  // the chart API's last day of one monitor
  chart.MonitorID = monitors / 2 + 1;
  chart.From = now - 86400;
  chart.Columns = "l.checked_at, l.response_ms, l.is_up";
  chart.Ascending = true;
  CheckLogQuery list;  // the admin list
  list.Limit = 100;
  list.JoinMonitor = true;
  CheckLogQuery logs;  // a monitor's logs page
  logs.MonitorID = chart.MonitorID;
  logs.Limit = 50;
  for (int view = 1; view <= 3; ++view) {
    const int64_t idle0 = handlerReads(one), idle = handlerReads(one) - idle0;
    int64_t before = handlerReads(one);
    const auto figures = admin::readDashboardFigures(one, now);
    const int64_t read = handlerReads(one) - before - idle;
    ASSERT_FALSE(figures.error) << figures.error->message;
    EXPECT_EQ(figures.checks, kRecent) << "view " << view;
    EXPECT_EQ(figures.fails, recentDown) << "view " << view;
    EXPECT_EQ(figures.alerts, kRecentAlerts) << "view " << view;
    EXPECT_EQ(figures.monitors, monitors) << "view " << view;
    ASSERT_TRUE(figures.down) << "view " << view;
    EXPECT_EQ(figures.down->size(), static_cast<size_t>(std::min(10, monitors / 50))) << "view " << view;
    EXPECT_LE(read, budget) << "dashboard view " << view << ", " << monitors << " monitors";

    before = handlerReads(one);
    auto points = monitor::QueryCheckLogs(one, chart);
    const int64_t chartRead = handlerReads(one) - before - idle;
    ASSERT_TRUE(points.has_value()) << points.error().message;
    EXPECT_LE(chartRead, 2 * static_cast<int64_t>(points->size()) + 5000) << "chart after view " << view;
    ASSERT_TRUE(monitor::QueryCheckLogs(one, list).has_value());
    ASSERT_TRUE(monitor::QueryCheckLogs(one, logs).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, DashboardReadsTest, testing::Values(10, 100, 10000),
                         [](const auto& info) { return std::to_string(info.param) + "Monitors"; });

// A month that has some of the keys a read names (its background build has not come to it) is
// read through those it has; a keyword count is read from the matching monitors. 100 monitors
// take turns over 83,200 checks, one in 400 down.
TEST(CheckLogReadsWithoutAKey, ReadThroughTheKeysTheMonthHas) {
  constexpr int64_t kMonitors = 100, kPerMonitor = kRows / kMonitors;
  TILVAR_TEST_DB(tdb, true);
  auto opened = openOneConnection(*tdb);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Database& one = **opened;
  auto& db = tdb->db();
  ASSERT_TRUE(addMonitors(db, kMonitors));
  const std::string table = monitor::CheckLogTableForUnix(0);
  ASSERT_TRUE(monitor::EnsureCheckLogTable(db, table).has_value());
  const int64_t now = std::time(nullptr);
  ASSERT_TRUE(db.UpdatePrepared(fmt::format("INSERT INTO {} (monitor_id, status_code, is_up, checked_at) "
                                            "SELECT seq % ? + 1, 200, seq % 400 <> 0, ? - ? + seq DIV 40 "
                                            "FROM seq_1_to_{}",
                                            table, kRows),
                                {kMonitors, now, kRows / 40})
                  .has_value());
  ASSERT_TRUE(db.UpdatePrepared(fmt::format("ALTER TABLE {} DROP KEY idx_is_up_time", table)).has_value());

  CheckLogQuery monDown;  // one monitor's down checks: idx_monitor_time is there
  monDown.MonitorID = 51;
  monDown.DownOnly = true;
  CheckLogQuery page = monDown;
  page.Limit = 100;
  page.JoinMonitor = true;
  CheckLogQuery keyword;  // "site 51" names one monitor
  keyword.Keyword = "site 51";
  const int64_t budget = 2 * kPerMonitor + 1000;
  struct Case {
    const char* name;
    CheckLogQuery q;
    bool count;
    int64_t want;  // the count, or the page's rows
  };
  auto want = db.GetOnePrepared(fmt::format("SELECT COUNT(*) FROM {} WHERE monitor_id=51 AND is_up=0", table));
  ASSERT_TRUE(want.has_value());
  const int64_t monDownRows = platform::db::toInt64(*want);
  for (const auto& c : {Case{"count, one monitor, down only", monDown, true, monDownRows},
                        Case{"page, one monitor, down only", page, false, std::min<int64_t>(100, monDownRows)},
                        Case{"count by keyword", keyword, true, kPerMonitor}}) {
    for (int run = 1; run <= 2; ++run) {  // new on the connection, then kept
      const int64_t idle0 = handlerReads(one), idle = handlerReads(one) - idle0;
      const int64_t before = handlerReads(one);
      int64_t got = -1;
      if (c.count) {
        auto n = monitor::CountCheckLogs(one, c.q);
        ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message;
        got = *n;
      } else {
        auto rows = monitor::QueryCheckLogs(one, c.q);
        ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().message;
        got = static_cast<int64_t>(rows->size());
      }
      const int64_t read = handlerReads(one) - before - idle;
      EXPECT_EQ(got, c.want) << c.name;
      EXPECT_LE(read, budget) << c.name << ", run " << run;
    }
  }
}

// After a read failed for a missing key, each table is hinted with the keys it has.
TEST(CheckLogReadsWithoutAKey, HintsNameTheKeysEachTableHas) {
  TILVAR_TEST_DB(tdb, true);
  auto& db = tdb->db();
  const std::string full = "tl_check_logs_202402", partial = "tl_check_logs_202401";
  for (const auto& t : {full, partial}) ASSERT_TRUE(monitor::EnsureCheckLogTable(db, t).has_value());
  ASSERT_TRUE(db.UpdatePrepared("ALTER TABLE " + partial + " DROP KEY idx_is_up_time").has_value());
  const std::vector<std::string> tables{partial, full, std::string(monitor::kLegacyCheckLogTable)};
  CheckLogQuery monDown;
  monDown.MonitorID = 7;
  monDown.DownOnly = true;
  auto hints = monitor::presentCheckLogIndexHints(db, tables, monitor::checkLogPageIndexKeys(monDown));
  ASSERT_TRUE(hints.has_value()) << hints.error().message;
  EXPECT_EQ(hints->at(partial), "FORCE INDEX (idx_monitor_time)");
  EXPECT_EQ(hints->at(full), "FORCE INDEX (idx_monitor_time, idx_is_up_time)");
  EXPECT_EQ(hints->at(std::string(monitor::kLegacyCheckLogTable)), "");
}

// A month made before the keys the counts name (its background build has not come to it) is
// counted without them.
TEST(CheckLogCounts, AMonthWithoutTheTimeKeysIsCountedToo) {
  TILVAR_TEST_DB(tdb, true);
  auto& db = tdb->db();
  ASSERT_TRUE(db.UpdatePrepared(testsupport::oldCheckLogTableSQL("tl_check_logs_202311",
                                                                  testsupport::OldCheckLogTable::kPerMonitorKeys))
                  .has_value());
  struct tm mid {};
  mid.tm_year = 123;
  mid.tm_mon = 10;
  mid.tm_mday = 15;
  mid.tm_isdst = -1;
  const int64_t at = static_cast<int64_t>(mktime(&mid));
  ASSERT_TRUE(db.UpdatePrepared("INSERT INTO tl_check_logs_202311 (monitor_id, is_up, checked_at) "
                                "VALUES (1, 1, ?), (1, 0, ?), (2, 1, ?), (2, 1, ?)",
                                {at - 60, at, at + 60, at + 120})
                  .has_value());
  struct Case {
    const char* name;
    CheckLogQuery q;
    int64_t want;
  };
  CheckLogQuery since;
  since.From = at;
  since.To = at + 3600;
  CheckLogQuery down = since;
  down.DownOnly = true;
  CheckLogQuery mon = since;
  mon.MonitorID = 2;
  for (const auto& c : {Case{"since", since, 3}, Case{"down only", down, 1}, Case{"one monitor", mon, 2}}) {
    auto n = monitor::CountCheckLogs(db, c.q);
    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message;
    EXPECT_EQ(*n, c.want) << c.name;
  }
}

}  // namespace
