// Rows MariaDB reads for one admin check-log view, counted by the session's Handler_read%
// counters around the query: a property of the plan, not a timing. A month of 83,200 checks on a
// small, a middle and a large site, with the tables' statistics as the fill left them and after
// ANALYZE: the plan must not depend on them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "monitor/check_log_tables.h"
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

class CheckLogReadsTest : public testing::TestWithParam<int> {};

TEST_P(CheckLogReadsTest, AdminViewsReadAFewThousandRowsAtMost) {
  const int monitors = GetParam();
  TILVAR_TEST_DB(tdb, true);
  // One connection, so the session counters see every statement of a page.
  auto opts = tdb->options();
  opts.maxOpen = 1;
  opts.maxIdle = 1;
  auto opened = platform::db::openDatabase(opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Database& one = **opened;
  auto& db = tdb->db();

  ASSERT_TRUE(db.UpdatePrepared(fmt::format(
                     "INSERT INTO tl_monitors (id, user_id, name, url, status) SELECT seq, 1, CONCAT('site ', seq), "
                     "CONCAT('https://s', seq, '.example/'), 1 FROM seq_1_to_{}",
                     monitors))
                  .has_value());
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

}  // namespace
