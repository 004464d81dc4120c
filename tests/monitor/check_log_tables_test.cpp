/*
 * Exercises the monthly check-log tables against a test database: choosing a table from a check's
 * time, inserting, querying, counting, purging, dropping, migrating, and building missing keys in
 * the background. Most tests use one fixture that fixes the process's time zone before the
 * database is set up, because table names and month ends come from local time. Its helpers write
 * through the same insert the monitor uses and then look at the tables directly. The paging test
 * compares each page with a sort done in memory. The key-build tests use a reader's open
 * transaction to block an ALTER at a chosen moment, so the order of hold, start, observe and
 * commit matters in them.
 */
#include "monitor/check_log_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "monitor/check_log_indexes.h"
#include "monitor/check_log_pages.h"
#include "support/old_check_log_tables.h"
#include "support/test_db.h"

namespace {

using monitor::CheckLogEntry;
using monitor::CheckLogQuery;
using platform::db::toInt64;
using platform::db::toString;

// The server's zone is 8 hours east of UTC in these tests, so local months start while UTC is
// still in the previous month.
class LocalZone {
 public:
  // The POSIX form counts hours west of UTC as positive, so "TST-8" means UTC+8. The old value is
  // copied into a string before setenv, which may invalidate the pointer getenv returned.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // mktime and the other local-time functions see the changed variable for certain only after
    // tzset, so both the constructor and the destructor call it.
    tzset();
  }
  // An unset TZ is restored by unsetting it. Setting it to an empty string instead would select
  // UTC rather than the machine's default zone, and later tests would run in the wrong one.
  ~LocalZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty means TZ was not set when the object was made, which is different from being set to an
  // empty string.
  std::optional<std::string> saved_;
};

// Turns a wall-clock time into Unix seconds in whatever zone is in force at the call, so a
// LocalZone must be alive for a predictable result. Under UTC+8, localTime(2026, 3, 1, 0, 30) is
// 16:30 UTC on 28 February. The -1 in tm_isdst leaves it to mktime to decide on daylight saving.
int64_t localTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// Fixture for the tests that need the full schema and a fixed zone. The helpers report a failure
// themselves, so a test that calls them need not check for database errors again.
class CheckLogTablesTest : public testsupport::SchemaDBTest {
 protected:
  void SetUp() override {
    // The zone comes first, so that whatever the base set-up does with local time already falls
    // into the same months as the test's own times.
    zone_.emplace("TST-8");
    SchemaDBTest::SetUp();
  }
  void TearDown() override { zone_.reset(); }

  // Stores one check through InsertCheckLog, which picks the month table from the check's time and
  // creates it if needed. A failed ASSERT here leaves only this helper: the calling test is marked
  // as failed but runs on.
  void insert(int64_t monitorID, int64_t at, bool up, std::string node = "local") {
    CheckLogEntry e;
    e.MonitorID = monitorID;
    e.ProbeNodeID = node;
    e.ProbeRegionCode = "default";
    e.StatusCode = up ? 200 : 503;
    e.ResponseMs = 42;
    e.IsUp = up ? 1 : 0;
    e.ErrorType = up ? "" : "unexpected_status";
    e.CheckedAt = at;
    auto r = monitor::InsertCheckLog(db(), e);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // Gives -1 when the query fails, a number no test expects, so an error cannot pass for an empty
  // table. The table name is joined into the SQL because an identifier cannot be a bound
  // parameter.
  int64_t count(const std::string& table) {
    auto v = db().GetOnePrepared("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(v.has_value()) << v.error().message;
    return v ? toInt64(*v) : -1;
  }

  // A failed lookup also returns false, but the EXPECT marks the test as failed, so an
  // EXPECT_FALSE on this result cannot hide a database error.
  bool exists(const std::string& table) {
    auto r = monitor::checkLogTableExists(db(), table);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }

  // Optional so that the zone changes in SetUp and is put back in TearDown, not when the fixture
  // object is made and destroyed.
  std::optional<LocalZone> zone_;
};

// Half past midnight on 1 March at UTC+8 is 16:30 on 28 February in UTC. A table name worked out
// from UTC would be tl_check_logs_202602, so the test fails if any step of the insert leaves local
// time.
TEST_F(CheckLogTablesTest, CheckAfterLocalMidnightGoesToNewMonthWithExactLayout) {
  const int64_t at = localTime(2026, 3, 1, 0, 30);
  time_t t = static_cast<time_t>(at);
  struct tm utc {};
  gmtime_r(&t, &utc);
  ASSERT_EQ(utc.tm_mon + 1, 2) << "UTC must still be in February";

  EXPECT_EQ(monitor::CheckLogTableForUnix(at), "tl_check_logs_202603");
  insert(7, at, false);
  EXPECT_EQ(count("tl_check_logs_202603"), 1);
  EXPECT_FALSE(exists("tl_check_logs_202602"));

  auto show = db().GetAllPrepared("SHOW CREATE TABLE tl_check_logs_202603");
  ASSERT_TRUE(show.has_value() && show->size() == 1);
  const std::string ddl = toString(show->front(), "Create Table");
  // The fragments follow the server's own spelling in SHOW CREATE TABLE, such as display widths
  // and unquoted numeric defaults. Each is looked for separately, so this loop says nothing about
  // the order of the columns.
  for (const char* part : {
           "`id` bigint(20) NOT NULL AUTO_INCREMENT",
           "`monitor_id` bigint(20) NOT NULL",
           "`probe_node_id` varchar(64) NOT NULL DEFAULT 'local'",
           "`probe_region_code` varchar(32) NOT NULL DEFAULT 'default'",
           "`status_code` int(11) NOT NULL DEFAULT 0",
           "`response_ms` int(11) NOT NULL DEFAULT 0",
           "`is_up` tinyint(1) NOT NULL DEFAULT 0",
           "`error_type` varchar(32) NOT NULL DEFAULT ''",
           "`error_message` varchar(512) NOT NULL DEFAULT ''",
           "`checked_at` int(11) NOT NULL DEFAULT 0",
           "PRIMARY KEY (`id`)",
           "KEY `idx_monitor_time` (`monitor_id`,`checked_at`)",
           "KEY `idx_monitor_node_time` (`monitor_id`,`probe_node_id`,`checked_at`)",
           "KEY `idx_checked_at` (`checked_at`)",
           "KEY `idx_is_up_time` (`is_up`,`checked_at`)",
           "ENGINE=InnoDB",
           "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
           "COMMENT='探测日志分表'",
       }) {
    EXPECT_NE(ddl.find(part), std::string::npos) << part << "\nin\n" << ddl;
  }
  // The fragment search above would accept the columns in any order, so their order is read from
  // the catalogue and compared as one string with a comma after each name.
  auto cols = db().GetAllPrepared(
      "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
      "ORDER BY ordinal_position",
      {"tl_check_logs_202603"});
  ASSERT_TRUE(cols.has_value());
  std::string order;
  for (const auto& c : *cols) order += toString(c, "c") + ",";
  EXPECT_EQ(order,
            "id,monitor_id,probe_node_id,probe_region_code,status_code,response_ms,is_up,error_type,error_message,"
            "checked_at,");

  // The purge's month ends follow the same zone.
  auto end = monitor::monthEndUnix("202602");
  ASSERT_TRUE(end.has_value());
  // The month end is the last second that belongs to the month. Here at is 00:30 on 1 March; 30
  // minutes less is midnight, and one second less is 23:59:59 on 28 February.
  EXPECT_EQ(*end, at - 30 * 60 - 1);
}

// The rows go in out of time order and across months, so a sorted result must come from the query
// and not from the order of insertion. Seven go to three month tables and one to the legacy table,
// eight in all.
TEST_F(CheckLogTablesTest, QueryAndCountAcrossThreeMonthsThenPurgeFromTheMiddle) {
  const int64_t jan10 = localTime(2025, 1, 10), jan20 = localTime(2025, 1, 20);
  const int64_t feb5 = localTime(2025, 2, 5), feb10 = localTime(2025, 2, 10), feb25 = localTime(2025, 2, 25);
  const int64_t mar3 = localTime(2025, 3, 3), mar9 = localTime(2025, 3, 9);
  insert(1, feb10, true);
  insert(1, jan20, false);
  insert(1, mar9, true);
  insert(1, jan10, true);
  insert(2, feb25, false, "node-b");
  insert(1, feb5, true);
  insert(2, mar3, false);
  // One old row in the legacy table, which every query includes.
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_check_logs (monitor_id, status_code, is_up, checked_at) VALUES (1, 200, 1, ?)",
                                  {jan10 + 60})
                  .has_value());

  CheckLogQuery q;
  q.From = localTime(2025, 1, 1);
  q.To = localTime(2025, 3, 31, 23, 59, 59);
  q.Ascending = true;
  auto rows = monitor::QueryCheckLogs(db(), q);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::vector<int64_t> got;
  for (const auto& r : *rows) got.push_back(toInt64(r, "checked_at"));
  // The legacy row at jan10 + 60 has to come out between two rows of the January table. Appending
  // one table's rows after another's would put it at an end.
  EXPECT_EQ(got, (std::vector<int64_t>{jan10, jan10 + 60, jan20, feb5, feb10, feb25, mar3, mar9}));
  auto n = monitor::CountCheckLogs(db(), q);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 8);

  // Filters, newest first, a page.
  struct Case {
    const char* name;
    CheckLogQuery q;
    std::vector<int64_t> want;
  };
  auto base = q;
  base.Ascending = false;
  std::vector<Case> cases;
  {
    Case c{"monitor 2", base, {mar3, feb25}};
    c.q.MonitorID = 2;
    cases.push_back(c);
  }
  {
    Case c{"down only", base, {mar3, feb25, jan20}};
    c.q.DownOnly = true;
    cases.push_back(c);
  }
  {
    // With both flags set the query returns the five rows that are up. Combining the two
    // conditions would match nothing, and letting the down flag win would give three rows.
    Case c{"up wins over down", base, {mar9, feb10, feb5, jan10 + 60, jan10}};
    c.q.DownOnly = true;
    c.q.UpOnly = true;
    cases.push_back(c);
  }
  {
    // The blanks around the node's name must be removed before the comparison, since the stored
    // value is "node-b" without them.
    Case c{"node", base, {feb25}};
    c.q.ProbeNodeID = "  node-b ";
    cases.push_back(c);
  }
  {
    Case c{"page", base, {feb25, feb10}};
    c.q.Limit = 2;
    c.q.Offset = 2;
    cases.push_back(c);
  }
  {
    // An offset counts only together with a limit: with an offset of 3 and no limit, all eight
    // rows still come back.
    Case c{"offset without limit", base, {mar9, mar3, feb25, feb10, feb5, jan20, jan10 + 60, jan10}};
    c.q.Offset = 3;
    cases.push_back(c);
  }
  {
    // The legacy table is read for every range, so the time condition has to apply inside it too.
    // Otherwise its January row would show up among the February rows.
    Case c{"only February by range", base, {feb25, feb10, feb5}};
    c.q.From = localTime(2025, 2, 1);
    c.q.To = localTime(2025, 2, 28, 23, 59, 59);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    auto r = monitor::QueryCheckLogs(db(), c.q);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    std::vector<int64_t> at;
    for (const auto& row : *r) at.push_back(toInt64(row, "checked_at"));
    EXPECT_EQ(at, c.want) << c.name;
    auto cnt = monitor::CountCheckLogs(db(), c.q);
    ASSERT_TRUE(cnt.has_value()) << c.name;
    // The page case is left out because it expects only its two rows, while the filter matches all
    // eight. The other cases list every matching row, so the count must equal the list's size.
    if (c.q.Limit == 0) {
      EXPECT_EQ(*cnt, static_cast<int64_t>(c.want.size())) << c.name;
    }
  }

  // Cut-off in the middle of February: January goes as a table, February loses its older rows.
  auto purged = monitor::PurgeCheckLogsBefore(db(), localTime(2025, 2, 15));
  ASSERT_FALSE(purged.error) << purged.error->message;
  // The result mixes units: a dropped month counts as one however many rows it held, while rows
  // deleted from a table count singly. January held two rows but adds 1, and with the legacy row
  // and the two February rows the sum is 4.
  EXPECT_EQ(purged.removed, 1 /*legacy row*/ + 1 /*January table*/ + 2 /*February rows*/);
  EXPECT_FALSE(exists("tl_check_logs_202501"));
  EXPECT_EQ(count("tl_check_logs_202502"), 1);
  EXPECT_EQ(count("tl_check_logs_202503"), 2);
  EXPECT_EQ(count("tl_check_logs"), 0);

  // A cut-off of 0 removes nothing and is no error.
  auto none = monitor::PurgeCheckLogsBefore(db(), 0);
  EXPECT_EQ(none.removed, 0);
  EXPECT_FALSE(none.error);

  // The January table is gone; a late insert into January creates it again.
  insert(1, jan10, true);
  EXPECT_EQ(count("tl_check_logs_202501"), 1);
}

// A keyword is matched against the monitor, so it needs the join even when the caller did not ask
// for monitor columns. The test keeps the two apart: the join may be used for filtering without
// adding anything to the rows returned.
TEST_F(CheckLogTablesTest, KeywordJoinsMonitorsAndColumnsFollowTheQuery) {
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_monitors (id, user_id, name, url) VALUES (1, 1, 'Alpha shop', "
                                  "'https://a.example'), (2, 1, 'Beta', 'https://b.example/100%')")
                  .has_value());
  const int64_t t = localTime(2025, 6, 1, 12);
  insert(1, t, true);
  insert(2, t + 1, true);

  CheckLogQuery q;
  q.From = localTime(2025, 6, 1);
  q.To = localTime(2025, 6, 30);
  // The blanks are trimmed and the match ignores case, so this finds "Alpha shop" and not "Beta".
  q.Keyword = " alpha ";
  auto rows = monitor::QueryCheckLogs(db(), q);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(toInt64((*rows)[0], "monitor_id"), 1);
  EXPECT_FALSE((*rows)[0].contains("monitor_name"));  // default columns without JoinMonitor

  q.Keyword.clear();
  q.JoinMonitor = true;
  rows = monitor::QueryCheckLogs(db(), q);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // Ascending is left at its default, which is newest first. Monitor 2's check is one second
  // later, so Beta is the first row.
  EXPECT_EQ(toString((*rows)[0], "monitor_name"), "Beta");
  EXPECT_EQ(toString((*rows)[1], "monitor_url"), "https://a.example");

  q.JoinMonitor = false;
  q.Columns = "l.checked_at, l.is_up";
  rows = monitor::QueryCheckLogs(db(), q);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // A column list from the caller replaces the default columns, so each row holds exactly the two
  // that were named.
  EXPECT_EQ((*rows)[0].size(), 2u);
}

// Covers which tables may be dropped and in which order they are listed. The drop takes names from
// a caller and puts them into SQL as identifiers, so the checks on the name matter as much as the
// rule that protects the current month.
TEST_F(CheckLogTablesTest, DropRulesAndListingOrder) {
  const std::string current = monitor::CheckLogTableForUnix(0);
  ASSERT_TRUE(monitor::MigrateAllCheckLogShardTables(db()).has_value());
  ASSERT_TRUE(exists(current));
  insert(1, localTime(2024, 1, 3), true);
  insert(1, localTime(2024, 1, 9), false);
  insert(1, localTime(2024, 2, 3), true);

  auto list = monitor::ListCheckLogTableMeta(db());
  ASSERT_TRUE(list.has_value()) << list.error().message;
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.TableName);
  // Months come newest first and the legacy table last, although plain name order would put it
  // first. The lookup of January at index 2 below depends on this order.
  EXPECT_EQ(names, (std::vector<std::string>{current, "tl_check_logs_202402", "tl_check_logs_202401", "tl_check_logs"}));
  for (const auto& m : *list) EXPECT_EQ(m.CanDrop, m.TableName != current) << m.TableName;
  const auto& jan = (*list)[2];
  EXPECT_EQ(jan.MonthKey, "202401");
  EXPECT_EQ(jan.MonthLabel, "2024 年 1 月");
  EXPECT_EQ(jan.RowCount, 2);
  EXPECT_EQ(jan.MinCheckedAt, localTime(2024, 1, 3));
  EXPECT_EQ(jan.MaxCheckedAt, localTime(2024, 1, 9));
  EXPECT_TRUE(list->back().IsLegacy);
  EXPECT_EQ(list->back().MonthKey, "legacy");
  EXPECT_EQ(list->back().MonthLabel, "旧版单表（tl_check_logs）");
  // MIN over a table without rows is NULL in SQL; the listing reports it as 0.
  EXPECT_EQ(list->back().MinCheckedAt, 0);

  // A blank name is skipped, and the other is trimmed and put into lower case before the name
  // check, which by itself accepts lower case only. One table is dropped in total.
  auto r = monitor::DropCheckLogTables(db(), {"  ", "  TL_CHECK_LOGS_202401 "});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.dropped, 1);
  EXPECT_FALSE(exists("tl_check_logs_202401"));

  // A well-formed name whose table does not exist is not an error and does not count as dropped.
  r = monitor::DropCheckLogTables(db(), {"tl_check_logs_209912"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.dropped, 0);

  r = monitor::DropCheckLogTables(db(), {"tl_monitors"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "非法日志表名: tl_monitors");
  // A name that starts like a valid one but goes on must be refused as a whole before any SQL is
  // built from it. That tl_users still exists shows that no part of the text was run.
  r = monitor::DropCheckLogTables(db(), {"tl_check_logs_202401`; DROP TABLE tl_users; --"});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(exists("tl_users"));
  auto bad = monitor::EnsureCheckLogTable(db(), "tl_users");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid check log table: tl_users");

  // Names are handled in the order given and the first refusal ends the run. The February table is
  // already gone, so dropped is 1 alongside an error, and the legacy table stays although it may
  // be dropped when named on its own.
  r = monitor::DropCheckLogTables(db(), {"tl_check_logs_202402", current, "tl_check_logs"});
  EXPECT_EQ(r.dropped, 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "不能删除当月日志表 " + current);
  EXPECT_TRUE(exists(current));
  EXPECT_TRUE(exists("tl_check_logs"));
}

// The table is made by hand with fewer columns than today's layout and holds a row, so the
// migration has to alter a table with data in it.
TEST_F(CheckLogTablesTest, MigrationAddsProbeColumnsToOldTables) {
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE tl_check_logs_202301 (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                                  "monitor_id BIGINT NOT NULL, status_code INT NOT NULL DEFAULT 0, checked_at INT NOT "
                                  "NULL DEFAULT 0)")
                  .has_value());
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_check_logs_202301 (monitor_id, checked_at) VALUES (3, 5)").has_value());
  auto r = monitor::MigrateAllCheckLogShardTables(db());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto cols = db().GetAllPrepared(
      "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
      "ORDER BY ordinal_position",
      {"tl_check_logs_202301"});
  ASSERT_TRUE(cols.has_value());
  std::string order;
  for (const auto& c : *cols) order += toString(c, "c") + ",";
  // The probe columns are placed right after monitor_id. Other columns this table lacks, such as
  // response_ms, are not added by the migration.
  EXPECT_EQ(order, "id,monitor_id,probe_node_id,probe_region_code,status_code,checked_at,");
  auto row = db().GetRowPrepared("SELECT probe_node_id, probe_region_code FROM tl_check_logs_202301");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(toString(**row, "probe_node_id"), "local");
  EXPECT_EQ(toString(**row, "probe_region_code"), "default");
  EXPECT_TRUE(exists(monitor::CheckLogTableForUnix(0)));
  // A second run changes nothing.
  EXPECT_TRUE(monitor::MigrateAllCheckLogShardTables(db()).has_value());
}

// The table is dropped with a plain statement, so nothing tells the monitor's code that a month it
// has already written to is gone. The second insert has to create it anew; the first row went with
// the old table, which leaves a count of 1.
TEST_F(CheckLogTablesTest, InsertRecreatesATableDroppedBehindItsBack) {
  const int64_t t = localTime(2024, 5, 5);
  insert(1, t, true);
  ASSERT_TRUE(db().UpdatePrepared("DROP TABLE tl_check_logs_202405").has_value());
  insert(1, t + 1, true);
  EXPECT_EQ(count("tl_check_logs_202405"), 1);
}

// Start-up and a process's first insert ensure this month's table while another process may be
// building keys on it. An ALTER waiting for a reader's table stands in for that build: it holds
// the table's metadata lock as long, and the ensure must not queue behind it.
TEST_F(CheckLogTablesTest, EnsuringAnExistingTableDoesNotWaitForAKeyBuildOnIt) {
  const std::string table = monitor::CheckLogTableForUnix(0);
  insert(1, std::time(nullptr), true);
  // Makes the ensure below ask the server. While the table is remembered from the insert above,
  // the ensure could answer from memory, and the test would pass without touching a lock.
  monitor::resetKnownCheckLogTables();
  auto tx = testsupport::holdTable(db(), table);
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  std::thread alter([&] { (void)db().UpdatePrepared("ALTER TABLE " + table + " ADD KEY idx_response (response_ms)"); });
  // Kept in a variable and asserted only after the join: an ASSERT that returned here would
  // destroy a thread still running, which ends the process.
  const bool altering =
      testsupport::eventually([&] { return testsupport::alterWaitsForTable(db()); }, std::chrono::seconds(10));

  // Run on its own thread so that a blocked ensure shows up as a timeout after five seconds and
  // does not hang the test.
  auto ensured = std::async(std::launch::async, [&] { return monitor::EnsureCheckLogTable(db(), table); });
  const bool quick = ensured.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The commit has to come before the join. The ALTER waits for this reader, so joining first
  // would block until the ALTER gave up.
  EXPECT_TRUE(tx->Commit().has_value());
  alter.join();
  ASSERT_TRUE(altering);
  EXPECT_TRUE(quick) << "the ensure waited for the ALTER";
  auto r = ensured.get();
  EXPECT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(count(table), 1);
}

// Both texts that InsertCheckLog adjusts are covered: a node made of blanks is stored as 'local',
// and an error text that is too long is shortened without splitting a character.
TEST_F(CheckLogTablesTest, InsertDefaultsNodeAndCutsLongErrorsOnCharacterBoundary) {
  CheckLogEntry e;
  e.MonitorID = 4;
  e.ProbeNodeID = "   ";
  e.CheckedAt = localTime(2024, 7, 1, 8);
  e.ErrorMessage = "a";
  for (int i = 0; i < 300; ++i) e.ErrorMessage += "é";  // 601 bytes
  ASSERT_TRUE(monitor::InsertCheckLog(db(), e).has_value());
  auto row = db().GetRowPrepared("SELECT probe_node_id, probe_region_code, error_message FROM tl_check_logs_202407");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(toString(**row, "probe_node_id"), "local");
  EXPECT_EQ(toString(**row, "probe_region_code"), "default");
  // The cut is by bytes although the column counts characters, of which there are only 301. After
  // the "a", two-byte characters start at offsets 1, 3 and so on up to 511, so a cut at 512 would
  // split the one at 511; the text ends before it, at 511 bytes.
  EXPECT_EQ(toString(**row, "error_message"), e.ErrorMessage.substr(0, 511));

  e.CheckedAt = 0;  // now, still a valid table
  ASSERT_TRUE(monitor::InsertCheckLog(db(), e).has_value());
}

// A checked site names the redirect target of a failed check: its bytes reach the error text
// as sent, and the check is still stored.
TEST_F(CheckLogTablesTest, ErrorTextWithBytesThatAreNoUTF8IsStoredWithReplacements) {
  CheckLogEntry e;
  e.MonitorID = 5;
  e.ProbeNodeID = "local";
  e.CheckedAt = localTime(2024, 8, 1, 8);
  e.ErrorMessage = "Get \"http://\xff\xfe.example/\": no such host";
  auto r = monitor::InsertCheckLog(db(), e);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto v = db().GetOnePrepared("SELECT error_message FROM tl_check_logs_202408 WHERE monitor_id=5");
  ASSERT_TRUE(v.has_value());
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, and each becomes its own replacement character.
  // Passed on unchanged, they would be refused by a utf8mb4 column in strict mode and the check
  // would be lost.
  EXPECT_EQ(toString(*v), "Get \"http://\uFFFD\uFFFD.example/\": no such host");
}

// With no table to read there is nothing to build a SELECT from, so the query, the count and the
// purge must each handle an empty table list themselves and report success with nothing found.
TEST(CheckLogTablesEmpty, QueryWithoutAnyTableIsEmpty) {
  TILVAR_TEST_DB(tdb, false);
  CheckLogQuery q;
  auto rows = monitor::QueryCheckLogs(tdb->db(), q);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  auto n = monitor::CountCheckLogs(tdb->db(), q);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  auto purged = monitor::PurgeCheckLogsBefore(tdb->db(), 1'700'000'000);
  EXPECT_FALSE(purged.error);
  EXPECT_EQ(purged.removed, 0);
}

// A month name needs exactly six digits after the prefix, lower case, and nothing behind them. The
// case with a newline at its end catches a pattern whose end anchor also matches just before a
// final line break.
TEST(CheckLogTableNames, OnlyLegacyAndMonthlyNamesAreValid) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"tl_check_logs", true},         {"tl_check_logs_202401", true},   {"tl_check_logs_20240", false},
      {"tl_check_logs_2024011", false}, {"TL_CHECK_LOGS_202401", false}, {"tl_check_logs_2024a1", false},
      {"tl_monitors", false},           {"tl_check_logs_202401\n", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::isValidCheckLogTableName(c.name), c.ok) << c.name;
}

// The choice is made from a list of tables that exist, so months without a table, such as April
// here, are left out. The legacy table is kept for every range, as its name says nothing about the
// times in it.
TEST(CheckLogTableNames, RangePicksMonthsAndAlwaysTheLegacyTable) {
  LocalZone zone("TST-8");
  const std::vector<std::string> listed{"tl_check_logs", "tl_check_logs_202401", "tl_check_logs_202402",
                                        "tl_check_logs_202403", "tl_check_logs_202405"};
  const int64_t now = localTime(2024, 4, 15);
  using V = std::vector<std::string>;
  // Without any bound the whole list is returned, including May, which lies after the given now.
  EXPECT_EQ(monitor::pickCheckLogTablesForRange(listed, 0, 0, now), listed);
  // With only a start, the range ends at now. That is 15 April, so the May table is left out.
  EXPECT_EQ(monitor::pickCheckLogTablesForRange(listed, localTime(2024, 2, 1), 0, now),
            (V{"tl_check_logs", "tl_check_logs_202402", "tl_check_logs_202403"}));
  EXPECT_EQ(monitor::pickCheckLogTablesForRange(listed, 0, localTime(2024, 5, 2), now),
            (V{"tl_check_logs", "tl_check_logs_202401", "tl_check_logs_202402", "tl_check_logs_202403",
               "tl_check_logs_202405"}));
  // At UTC+8, ten past midnight on 1 March is still 29 February in UTC. Months worked out in UTC
  // would add the February table here.
  EXPECT_EQ(monitor::pickCheckLogTablesForRange(listed, localTime(2024, 3, 1, 0, 10), localTime(2024, 3, 31, 23), now),
            (V{"tl_check_logs", "tl_check_logs_202403"}));
}

// Plain functions that need no database. The month label gives a key without the right form back
// unchanged, and the month end gives no value for one.
TEST(CheckLogFormatting, LabelsBytesMonthEndsAndCuts) {
  EXPECT_EQ(monitor::formatMonthLabel("202401"), "2024 年 1 月");
  EXPECT_EQ(monitor::formatMonthLabel("202412"), "2024 年 12 月");
  EXPECT_EQ(monitor::formatMonthLabel("2024"), "2024");
  struct {
    int64_t n;
    // Negative sizes count as zero, and plain bytes are shown without a decimal. TB is the largest
    // unit, so 2^50 bytes is 1024.0 TB and does not move on to another one.
    const char* want;
  } bytes[] = {{0, "0 B"},           {-5, "0 B"},          {1023, "1023 B"},
               {1024, "1.0 KB"},     {1536, "1.5 KB"},     {1048576, "1.0 MB"},
               {1073741824, "1.0 GB"}, {int64_t{1} << 40, "1.0 TB"}, {int64_t{1} << 50, "1024.0 TB"}};
  for (const auto& c : bytes) EXPECT_EQ(monitor::formatBytes(c.n), c.want) << c.n;

  for (const char* key : {"2024", "20240a", "202413", "202400", "2024011"}) {
    EXPECT_FALSE(monitor::monthEndUnix(key).has_value()) << key;
  }
  {
    LocalZone zone("TST-8");
    // The end of December is found from 1 January of the following year, so the year has to roll
    // over with the month.
    EXPECT_EQ(*monitor::monthEndUnix("202412"), localTime(2025, 1, 1) - 1);
  }

  const std::string s = "ab€";  // € is 3 bytes
  // The string is five bytes long, with the euro sign at offsets 2 to 4. A limit of 3 or 4 falls
  // inside it, so the cut steps back to 2; a limit of 5 keeps everything.
  EXPECT_EQ(monitor::cutUTF8(s, 5), "ab€");
  EXPECT_EQ(monitor::cutUTF8(s, 4), "ab");
  EXPECT_EQ(monitor::cutUTF8(s, 3), "ab");
  EXPECT_EQ(monitor::cutUTF8(s, 2), "ab");
  // These are all continuation bytes, so stepping back to the start of a character would run to
  // the front and leave nothing. In that case the limit itself is used.
  EXPECT_EQ(monitor::cutUTF8(std::string(600, '\x80'), 512).size(), 512u);  // not UTF-8: plain cut
}

// Pages read month by month (newest first, or oldest first when ascending) give exactly the rows
// of one sort over every table: same rows, same order. Rows share checked_at within a table and
// across tables (the legacy table), and one month holds a row of the next (written under another
// zone), so a page cannot be taken from the newest table alone.
TEST_F(CheckLogTablesTest, PagesEqualOneSortOverEveryTable) {
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_monitors (id, user_id, name, url) VALUES (1, 1, 'Alpha shop', "
                                  "'https://a.example'), (2, 1, 'Beta', 'https://b.example')")
                  .has_value());
  // One stored row as the test remembers it, from which the expected pages are worked out. The id
  // comes from the server and is counted per table, so ids are comparable only between rows of the
  // same table.
  struct Stored {
    std::string table;
    int64_t monitor;
    std::string node;
    bool up;
    int64_t at;
    int64_t id = 0;
    int tag = 0;  // stored as status_code: tells the rows apart
  };
  const int64_t mar1 = localTime(2025, 3, 1), mar5 = localTime(2025, 3, 5, 9), feb10 = localTime(2025, 2, 10, 12);
  std::vector<Stored> stored = {
      {"tl_check_logs_202501", 1, "local", true, localTime(2025, 1, 20)},
      {"tl_check_logs_202501", 2, "node-b", false, localTime(2025, 1, 25)},
      {"tl_check_logs_202501", 1, "local", true, localTime(2025, 1, 31, 23, 59, 30)},
      {"tl_check_logs_202502", 1, "local", true, localTime(2025, 2, 1)},
      {"tl_check_logs_202502", 1, "local", true, feb10},
      {"tl_check_logs_202502", 2, "node-b", true, feb10},
      {"tl_check_logs_202502", 1, "local", false, feb10},
      {"tl_check_logs_202502", 1, "local", false, localTime(2025, 2, 28, 23, 59, 59)},
      {"tl_check_logs_202502", 1, "local", true, mar1 + 2 * 3600},  // another zone's March
      {"tl_check_logs_202503", 1, "local", true, mar1},
      {"tl_check_logs_202503", 2, "local", false, mar5},
      {"tl_check_logs_202503", 1, "local", true, localTime(2025, 3, 9)},
      {"tl_check_logs", 1, "local", true, mar5},
      {"tl_check_logs", 1, "local", false, localTime(2025, 1, 5)},
  };
  for (size_t i = 0; i < stored.size(); ++i) {
    auto& s = stored[i];
    s.tag = 200 + static_cast<int>(i);
    // The rows are written straight to the named table, because InsertCheckLog would choose the
    // table by time and put the row with another zone's March time into the March table.
    ASSERT_TRUE(monitor::EnsureCheckLogTable(db(), s.table).has_value());
    auto id = db().InsertPrepared("INSERT INTO " + s.table +
                                      " (monitor_id, probe_node_id, status_code, is_up, checked_at) VALUES (?, ?, ?, ?, ?)",
                                  {s.monitor, s.node, s.tag, s.up ? 1 : 0, s.at});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    s.id = *id;
  }

  struct Case {
    const char* name;
    CheckLogQuery q;
  };
  auto page = [](bool asc, int limit, int offset) {
    CheckLogQuery q;
    q.Ascending = asc;
    q.Limit = limit;
    q.Offset = offset;
    return q;
  };
  // With 14 rows, offset 13 is the last one and 14 is past the end. Newest first, offset 6 with
  // limit 2 takes two of the three rows that share feb10. Offset 3 starts with the February
  // table's row at two hours into March, which comes before the March table's own row at mar1.
  std::vector<Case> cases = {
      {"newest", page(false, 3, 0)},
      {"across the month boundary", page(false, 4, 3)},
      {"ties on the page's edge", page(false, 2, 6)},
      {"last row", page(false, 1, 13)},
      {"past the end", page(false, 5, 14)},
      {"more than every row", page(true, 100, 0)},
      {"oldest first across months", page(true, 4, 2)},
      {"negative offset", page(true, 2, -3)},
  };
  {
    Case c{"monitor 1", page(false, 3, 2)};
    c.q.MonitorID = 1;
    cases.push_back(c);
    // Assigning a whole new Case clears the filters of the case before it, so each one below
    // starts from a bare page.
    c = {"monitor 1, oldest first", page(true, 5, 0)};
    c.q.MonitorID = 1;
    cases.push_back(c);
    c = {"monitor 2 on node-b", page(false, 5, 0)};
    c.q.MonitorID = 2;
    c.q.ProbeNodeID = " node-b ";
    cases.push_back(c);
    c = {"down only", page(false, 2, 1)};
    c.q.DownOnly = true;
    cases.push_back(c);
    c = {"up only, oldest first", page(true, 3, 3)};
    c.q.UpOnly = true;
    cases.push_back(c);
    c = {"February by range", page(false, 2, 1)};
    c.q.From = localTime(2025, 2, 1);
    c.q.To = localTime(2025, 2, 28, 23, 59, 59);
    cases.push_back(c);
    c = {"since a time, newest first", page(false, 3, 1)};
    c.q.From = feb10;
    cases.push_back(c);
    c = {"keyword, joined", page(false, 3, 1)};
    c.q.Keyword = "alpha";
    c.q.JoinMonitor = true;
    cases.push_back(c);
    c = {"joined, every monitor", page(false, 4, 2)};
    c.q.JoinMonitor = true;
    cases.push_back(c);
  }

  // Gives a table's rank among rows with equal times: legacy first and then the months when
  // ascending, the exact reverse otherwise. For the two rows at mar5, newest first, the March
  // table gets 3 - 3 = 0 and the legacy table 3 - 0 = 3, so the March row comes first.
  auto tablePlace = [](const std::string& table, bool asc) {
    static const std::vector<std::string> names = {"tl_check_logs", "tl_check_logs_202501", "tl_check_logs_202502",
                                                   "tl_check_logs_202503"};
    int i = static_cast<int>(std::find(names.begin(), names.end(), table) - names.begin());
    return asc ? i : 3 - i;
  };
  // Later pages are merged by the server past an offset of 1000: every case both ways.
  struct DeepPages {
    // The offset is a setting of the whole process. A destructor puts it back even when an ASSERT
    // leaves the test half way, so later tests do not run with 0.
    ~DeepPages() { monitor::setCheckLogDeepPageOffset(1000); }
  } restore;
  // The largest offset in the cases is 14, far below 1000, so the first round stays with the
  // month-by-month reading. The second lowers the threshold to send pages through the server's
  // merge.
  for (int64_t deep : {1000, 0}) {
    monitor::setCheckLogDeepPageOffset(deep);
    for (const auto& c : cases) {
      const auto& q = c.q;
      std::vector<const Stored*> want;
      for (const auto& s : stored) {
        if (q.MonitorID > 0 && s.monitor != q.MonitorID) continue;
        // The one case with a node filter writes it with blanks around it, so the expected side
        // compares with the trimmed name directly.
        if (!q.ProbeNodeID.empty() && s.node != "node-b") continue;
        if (q.From > 0 && s.at < q.From) continue;
        if (q.To > 0 && s.at > q.To) continue;
        // The same precedence as in the query: when UpOnly is set, DownOnly is not looked at.
        if (q.UpOnly ? !s.up : q.DownOnly && s.up) continue;
        if (!q.Keyword.empty() && s.monitor != 1) continue;
        want.push_back(&s);
      }
      // Time decides first, then the table's rank, then the id. A table and an id together are
      // unique, so no two rows compare as equal and the expected order is fixed even though
      // std::sort is not stable.
      std::sort(want.begin(), want.end(), [&](const Stored* a, const Stored* b) {
        if (a->at != b->at) return q.Ascending ? a->at < b->at : a->at > b->at;
        int pa = tablePlace(a->table, q.Ascending), pb = tablePlace(b->table, q.Ascending);
        if (pa != pb) return pa < pb;
        return q.Ascending ? a->id < b->id : a->id > b->id;
      });
      // A negative offset counts as 0, and one past the end is held at the size, which makes both
      // ends equal and the expected page empty.
      const size_t from = std::min(want.size(), static_cast<size_t>(std::max(0, q.Offset)));
      const size_t to = std::min(want.size(), from + static_cast<size_t>(q.Limit));
      std::vector<int64_t> wantTags, wantAt;
      for (size_t i = from; i < to; ++i) {
        wantTags.push_back(want[i]->tag);
        wantAt.push_back(want[i]->at);
      }

      auto rows = monitor::QueryCheckLogs(db(), q);
      ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().message;
      std::vector<int64_t> tags, at;
      for (const auto& r : *rows) {
        tags.push_back(toInt64(r, "status_code"));
        at.push_back(toInt64(r, "checked_at"));
        EXPECT_EQ(r.size(), q.JoinMonitor ? 10u : 8u) << c.name;  // the caller's columns and no others
      }
      EXPECT_EQ(tags, wantTags) << c.name << (deep ? "" : ", merged by the server");

      // The times agree with the one statement over every table that a query without a limit runs.
      auto all = q;
      all.Limit = 0;
      all.Offset = 0;
      auto every = monitor::QueryCheckLogs(db(), all);
      ASSERT_TRUE(every.has_value()) << c.name;
      ASSERT_EQ(every->size(), want.size()) << c.name;
      std::vector<int64_t> slice;
      // The size was asserted above, so these indexes are in range. Only times are compared, which
      // leaves open how the query without a limit orders rows that share a time.
      for (size_t i = from; i < to; ++i) slice.push_back(toInt64((*every)[i], "checked_at"));
      EXPECT_EQ(at, slice) << c.name;
    }
  }
}

// The extra keys of a table, as "name(col,col)" in key order.
std::vector<std::string> extraKeys(platform::db::Database& db, const std::string& table) {
  auto keys = db.GetAllPrepared("SHOW INDEX FROM " + table);
  EXPECT_TRUE(keys.has_value());
  std::vector<std::string> out;
  if (!keys) return out;
  for (const auto& k : *keys) {
    std::string name = toString(k, "Key_name");
    if (name != "idx_checked_at" && name != "idx_is_up_time") continue;
    // SHOW INDEX gives one row for each column of a key, numbered from 1. A row numbered 1 opens a
    // new entry and the next ones extend it: idx_is_up_time grows from "(" to "(is_up" to
    // "(is_up,checked_at", and the last loop closes it. This needs the rows of a key to arrive
    // together and in order.
    if (toInt64(k, "Seq_in_index") == 1) out.push_back(name + "(");
    out.back() += (out.back().ends_with("(") ? "" : ",") + toString(k, "Column_name");
  }
  for (auto& k : out) k += ")";
  return out;
}

// Compared as a vector, so the keys must also have been added in this order.
const std::vector<std::string> kExtraKeys = {"idx_checked_at(checked_at)", "idx_is_up_time(is_up,checked_at)"};

using testsupport::eventually;
using testsupport::holdTable;

// A month table of the layout before the keys, holding rows checks.
void makeOldMonth(platform::db::Database& db, const std::string& table, int rows) {
  // The same base time is used whatever month the table's name gives. A fatal failure in here does
  // not stop the caller, so the tests ask HasFatalFailure right after the call.
  testsupport::fillOldCheckLogMonth(db, table, rows, 1698796800 + 86400);
}

// Month tables made before the time keys existed: start-up leaves them to the background build,
// which adds them once; the next build finds them and changes nothing. New tables have them from
// the start; the legacy table is left.
TEST_F(CheckLogTablesTest, BuildAddsTheTimeKeysToOlderMonthTablesOnce) {
  ASSERT_TRUE(db().UpdatePrepared(testsupport::oldCheckLogTableSQL("tl_check_logs_202311",
                                                                  testsupport::OldCheckLogTable::kPerMonitorKeys))
                  .has_value());
  insert(1, localTime(2023, 11, 2), true);
  ASSERT_TRUE(extraKeys(db(), "tl_check_logs_202311").empty());

  auto r = monitor::MigrateAllCheckLogShardTables(db());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(extraKeys(db(), "tl_check_logs_202311").empty());
  EXPECT_EQ(extraKeys(db(), monitor::CheckLogTableForUnix(0)), kExtraKeys);

  monitor::BuildMissingCheckLogIndexes(db());
  EXPECT_EQ(extraKeys(db(), "tl_check_logs_202311"), kExtraKeys);
  EXPECT_TRUE(extraKeys(db(), "tl_check_logs").empty());
  EXPECT_EQ(count("tl_check_logs_202311"), 1);

  auto ddl = [&] {
    auto show = db().GetAllPrepared("SHOW CREATE TABLE tl_check_logs_202311");
    return show && show->size() == 1 ? toString(show->front(), "Create Table") : std::string();
  };
  // Comparing the full table definition shows that a second build leaves the keys, their order and
  // the columns as they were, which checking for the presence of keys would not.
  const std::string first = ddl();
  monitor::BuildMissingCheckLogIndexes(db());
  EXPECT_EQ(ddl(), first);
}

// A month table older still, without the per-monitor keys (nor the probe columns) that the page
// reader's hint names: start-up adds the columns, the background build every missing key.
TEST_F(CheckLogTablesTest, BuildAddsThePerMonitorKeysAnOlderMonthTableLacks) {
  ASSERT_TRUE(db().UpdatePrepared(testsupport::oldCheckLogTableSQL("tl_check_logs_202310",
                                                                  testsupport::OldCheckLogTable::kWithoutProbeColumns))
                  .has_value());
  // Collects the columns of each key by name, so the comparison below does not depend on the order
  // in which the keys were added.
  auto keys = [&] {
    std::map<std::string, std::string> out;
    auto rows = db().GetAllPrepared("SHOW INDEX FROM tl_check_logs_202310");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& k : *rows) {
      std::string& cols = out[toString(k, "Key_name")];
      cols += (cols.empty() ? "" : ",") + toString(k, "Column_name");
    }
    return out;
  };
  ASSERT_EQ(keys().size(), 1u);

  auto r = monitor::MigrateAllCheckLogShardTables(db());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The insert has to follow the migration, since it writes the probe columns, which this table
  // gets only there.
  insert(1, localTime(2023, 10, 2), true);
  monitor::BuildMissingCheckLogIndexes(db());
  const std::map<std::string, std::string> want = {{"PRIMARY", "id"},
                                                   {"idx_monitor_time", "monitor_id,checked_at"},
                                                   {"idx_monitor_node_time", "monitor_id,probe_node_id,checked_at"},
                                                   {"idx_checked_at", "checked_at"},
                                                   {"idx_is_up_time", "is_up,checked_at"}};
  EXPECT_EQ(keys(), want);
  EXPECT_EQ(count("tl_check_logs_202310"), 1);
}

// A month a reader holds is left after the build's short wait, the next month is built, and the
// held one comes next time round once the reader is gone. Between tries the build sleeps, and a
// stop (shutdown) ends it there at once.
TEST_F(CheckLogTablesTest, BackgroundBuildComesBackToAHeldMonthAndStopsInItsPause) {
  using namespace std::chrono_literals;
  for (const char* t : {"tl_check_logs_202310", "tl_check_logs_202311", "tl_check_logs_202312"})
    ASSERT_TRUE(
        db().UpdatePrepared(testsupport::oldCheckLogTableSQL(t, testsupport::OldCheckLogTable::kPrimaryKeyOnly))
            .has_value());

  auto reader = holdTable(db(), "tl_check_logs_202312");
  ASSERT_TRUE(reader.has_value());
  {
    monitor::CheckLogIndexBuild build(tdb->shared(), {.lockWait = 1s, .firstRetry = 300ms, .maxRetry = 600ms});
    ASSERT_TRUE(build.Start());
    EXPECT_TRUE(eventually([&] { return extraKeys(db(), "tl_check_logs_202310") == kExtraKeys; }, 15s));
    // Checked without a wait of its own: the build goes from the newest month to the oldest, so
    // once 202310 has its keys, 202311 has been handled before it.
    EXPECT_EQ(extraKeys(db(), "tl_check_logs_202311"), kExtraKeys);
    // Past a second try of the held month.
    std::this_thread::sleep_for(2500ms);
    // The pause before the second try is 300 ms and its wait for the table 1 s, so the 2.5 s above
    // cover a full failed try. While one month still lacks its keys the build must not report that
    // it is done.
    EXPECT_TRUE(extraKeys(db(), "tl_check_logs_202312").empty());
    EXPECT_FALSE(build.Done());
    ASSERT_TRUE(reader->Commit().has_value());
    EXPECT_TRUE(eventually([&] { return build.Done(); }, 15s));
    EXPECT_EQ(extraKeys(db(), "tl_check_logs_202312"), kExtraKeys);
  }

  ASSERT_TRUE(db().UpdatePrepared("ALTER TABLE tl_check_logs_202312 DROP KEY idx_checked_at").has_value());
  reader = holdTable(db(), "tl_check_logs_202312");
  ASSERT_TRUE(reader.has_value());
  monitor::CheckLogIndexBuild build(tdb->shared(), {.lockWait = 1s, .firstRetry = 10min, .maxRetry = 10min});
  ASSERT_TRUE(build.Start());
  auto altering = [&] { return !testsupport::runningAlters(db()).empty(); };
  // Seeing an ALTER come and then go places the build in its ten-minute pause. Only there does a
  // stop that returns within five seconds show that the pause can be interrupted.
  EXPECT_TRUE(eventually(altering, 10s));
  EXPECT_TRUE(eventually([&] { return !altering(); }, 10s));
  EXPECT_TRUE(build.Stop(5s)) << "the stop waited for the pause";
  EXPECT_FALSE(build.Done());
  EXPECT_TRUE(reader->Commit().has_value());
}

// A reader that takes the table while its keys are built still holds it when the ALTER comes to
// swap them in, and the whole build is lost. The next try waits twice as long for the table, and
// never longer than the cap.
TEST_F(CheckLogTablesTest, AKeyBuildLostAtItsEndWaitsLongerNextTimeUpToTheCap) {
  using namespace std::chrono_literals;
  const std::string table = "tl_check_logs_202309";
  // The table needs enough rows for the ALTER to run long enough to be seen building and for a
  // reader to take the table in the meantime.
  makeOldMonth(db(), table, 400'000);
  if (HasFatalFailure()) return;
  std::set<int64_t> seen;
  // An ALTER that builds, or one not seen before that waits for the table.
  auto nextAlter = [&](bool building) {
    std::optional<testsupport::RunningAlter> found;
    eventually(
        [&] {
          // An ALTER that has finished building also waits for the table at its end, in the same
          // state as one that has just begun. Its query id was noted while it was building, so
          // leaving out known ids makes a waiting ALTER certain to be a new try.
          for (auto& a : testsupport::runningAlters(db()))
            if (building ? a.state == "altering table" : !seen.contains(a.queryId) && a.waitsForTable()) found = a;
          return found.has_value();
        },
        60s);
    if (found) seen.insert(found->queryId);
    return found;
  };
  // A reader takes the table while an ALTER builds.
  auto readDuringBuild = [&] { return holdTable(db(), table); };

  testing::internal::CaptureStderr();
  std::string log;
  {
    monitor::CheckLogIndexBuild build(tdb->shared(),
                                      {.lockWait = 1s, .maxLockWait = 2s, .firstRetry = 100ms, .maxRetry = 100ms});
    ASSERT_TRUE(build.Start());
    ASSERT_TRUE(nextAlter(true));
    auto reader = readDuringBuild();
    // The try after the lost build waits for the reader, with twice the bound.
    auto second = nextAlter(false);
    ASSERT_TRUE(second);
    // The first try was bounded at 1 s, and the build lost at its end doubles that for the next
    // one.
    EXPECT_NE(second->sql.find(" WAIT 2 "), std::string::npos) << second->sql;
    ASSERT_TRUE(reader->Commit().has_value());

    ASSERT_TRUE(nextAlter(true));
    reader = readDuringBuild();
    auto third = nextAlter(false);
    ASSERT_TRUE(third);
    // Another doubling would give 4 s, but maxLockWait holds it at 2.
    EXPECT_NE(third->sql.find(" WAIT 2 "), std::string::npos) << "past the cap: " << third->sql;
    ASSERT_TRUE(reader->Commit().has_value());
    EXPECT_TRUE(eventually([&] { return build.Done(); }, 60s));
    log = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(extraKeys(db(), table), kExtraKeys);
  EXPECT_EQ(count(table), 400'000);
  EXPECT_NE(log.find(table + " was in use when its keys were done;"), std::string::npos) << log;
}

// A build whose connection is lost (here killed while it waits for a reader's table) is tried
// again after the pause, like one that waited too long, and ends with the keys.
TEST_F(CheckLogTablesTest, AKeyBuildWhoseConnectionIsLostIsTriedAgain) {
  using namespace std::chrono_literals;
  const std::string table = "tl_check_logs_202308";
  makeOldMonth(db(), table, 100);
  if (HasFatalFailure()) return;
  auto reader = holdTable(db(), table);
  ASSERT_TRUE(reader.has_value());

  // The wait for the table is long, so that the ALTER is still waiting when its connection is
  // killed and does not end through its own timeout.
  monitor::CheckLogIndexBuild build(tdb->shared(), {.lockWait = 10s, .firstRetry = 200ms, .maxRetry = 200ms});
  ASSERT_TRUE(build.Start());
  ASSERT_TRUE(eventually([&] { return testsupport::alterWaitsForTable(db()); }, 10s));
  const auto killed = testsupport::runningAlters(db()).front().connectionId;
  ASSERT_TRUE(db().UpdatePrepared(fmt::format("KILL CONNECTION {}", killed)).has_value());
  // The killed ALTER has to be gone before the reader lets go of the table. Otherwise it could
  // still get the lock and finish, and no second try would be needed.
  ASSERT_TRUE(eventually(
      [&] {
        auto alters = testsupport::runningAlters(db());
        return std::ranges::none_of(alters, [&](const auto& a) { return a.connectionId == killed; });
      },
      10s));
  ASSERT_TRUE(reader->Commit().has_value());
  EXPECT_TRUE(eventually([&] { return build.Done(); }, 15s));
  EXPECT_EQ(extraKeys(db(), table), kExtraKeys);
}

// The database is away when the build starts (here: its schema is not there yet): the build asks
// for the table list again after the pause instead of giving up until the next start.
TEST_F(CheckLogTablesTest, TheBuildAsksForTheTableListAgainWhenItFails) {
  using namespace std::chrono_literals;
  auto opts = tdb->options();
  opts.database = tdb->name() + "_later";
  // Declared before the pool and the build, so it is destroyed after them and drops the schema
  // once nothing uses it any more, also when an ASSERT ends the test early.
  struct DropLater {
    platform::db::Database& db;
    std::string name;
    ~DropLater() { (void)db.UpdatePrepared("DROP DATABASE IF EXISTS " + name); }
  } dropLater{db(), opts.database};
  auto pool = platform::db::Pool::Open(opts);
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto later = std::make_shared<platform::db::MySQLDatabase>(*pool);

  monitor::CheckLogIndexBuild build(later, {.lockWait = 1s, .firstRetry = 200ms, .maxRetry = 400ms});
  ASSERT_TRUE(build.Start());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(build.Done());
  // Qualified with the schema, because db() is connected to the test's own database while the
  // build's pool uses the later one.
  const std::string table = opts.database + ".tl_check_logs_202307";
  ASSERT_TRUE(db().UpdatePrepared("CREATE DATABASE " + opts.database).has_value());
  ASSERT_TRUE(
      db().UpdatePrepared(testsupport::oldCheckLogTableSQL(table, testsupport::OldCheckLogTable::kPrimaryKeyOnly))
          .has_value());
  EXPECT_TRUE(eventually([&] { return build.Done(); }, 15s));
  EXPECT_EQ(extraKeys(db(), table), kExtraKeys);
  // The build is stopped before the pool is closed, since its thread takes connections from that
  // pool.
  EXPECT_TRUE(build.Stop(5s));
  (*pool)->Close();
}

// Shutdown while the build's ALTER waits for a reader's table: the stop waits out the ALTER's
// bound, after which it has ended, so it is not left behind as a build under way.
TEST_F(CheckLogTablesTest, StopWaitsOutAnAlterThatWaitsForItsTable) {
  using namespace std::chrono_literals;
  const std::string table = "tl_check_logs_202306";
  makeOldMonth(db(), table, 100);
  if (HasFatalFailure()) return;
  auto reader = holdTable(db(), table);
  ASSERT_TRUE(reader.has_value());

  monitor::CheckLogIndexBuild build(tdb->shared(), {.lockWait = 2s, .firstRetry = 10min, .maxRetry = 10min});
  ASSERT_TRUE(build.Start());
  ASSERT_TRUE(eventually([&] { return testsupport::alterWaitsForTable(db()); }, 10s));
  // The time given is far shorter than the 2 s the ALTER may wait for its table, yet the stop must
  // report success. An ALTER that only waits ends by itself within its bound, so the stop waits
  // for that beyond the 100 ms.
  EXPECT_TRUE(build.Stop(100ms)) << "the stop left an ALTER behind that only waited for its table";
  EXPECT_TRUE(testsupport::runningAlters(db()).empty());
  EXPECT_TRUE(reader->Commit().has_value());
  EXPECT_TRUE(extraKeys(db(), table).empty());
}

// A shutdown signal that comes before the server listens: the build the server would start once
// listening does not start.
TEST_F(CheckLogTablesTest, AStopBeforeTheStartKeepsTheProcessKeyBuildFromStarting) {
  makeOldMonth(db(), "tl_check_logs_202305", 100);
  if (HasFatalFailure()) return;
  core::setProcessDB(tdb->shared());
  // Nothing is running, so the stop succeeds at once, but it is remembered: the start that follows
  // returns false.
  EXPECT_TRUE(monitor::StopCheckLogIndexBuild(std::chrono::seconds(1)));
  EXPECT_FALSE(monitor::StartCheckLogIndexBuild());
  // The process-wide database is cleared before the test's own goes away, so that later code does
  // not reach a database that has been removed.
  core::setProcessDB(nullptr);
  EXPECT_TRUE(testsupport::runningAlters(db()).empty());
  EXPECT_TRUE(extraKeys(db(), "tl_check_logs_202305").empty());
}

}  // namespace
