/*
 * Sets up check log tables in earlier layouts and watches ALTER TABLE statements run against them.
 * A test can fill a table, keep an ALTER waiting with holdTable, and poll alterWaitsForTable
 * through eventually until the wait shows in the process list. Ending the held transaction then
 * lets the ALTER go on.
 */
#include "support/old_check_log_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace testsupport {

// The table name is formatted into the statement, since SQL placeholders cannot stand for
// identifiers.
std::string oldCheckLogTableSQL(std::string_view table, OldCheckLogTable layout) {
  const bool probeColumns = layout != OldCheckLogTable::kWithoutProbeColumns;
  // These keys include probe_node_id, so a layout that has them must have the probe columns too.
  const bool perMonitorKeys = layout == OldCheckLogTable::kPerMonitorKeys;
  return fmt::format(
      "CREATE TABLE {} (id BIGINT(20) NOT NULL AUTO_INCREMENT, monitor_id BIGINT(20) NOT NULL, {}"
      "status_code INT(11) NOT NULL DEFAULT 0, response_ms INT(11) NOT NULL DEFAULT 0, is_up TINYINT(1) NOT NULL "
      "DEFAULT 0, error_type VARCHAR(32) NOT NULL DEFAULT '', error_message VARCHAR(512) NOT NULL DEFAULT '', "
      "checked_at INT(11) NOT NULL DEFAULT 0, PRIMARY KEY (id){}) ENGINE=InnoDB",
      table,
      probeColumns ? "probe_node_id VARCHAR(64) NOT NULL DEFAULT 'local', probe_region_code VARCHAR(32) NOT NULL "
                     "DEFAULT 'default', "
                   : "",
      perMonitorKeys ? ", KEY idx_monitor_time (monitor_id, checked_at), KEY idx_monitor_node_time (monitor_id, "
                       "probe_node_id, checked_at)"
                     : "");
}

void fillOldCheckLogMonth(platform::db::Database& db, const std::string& table, int rows, int64_t newestAt) {
  ASSERT_TRUE(db.UpdatePrepared(oldCheckLogTableSQL(table, OldCheckLogTable::kPrimaryKeyOnly)).has_value());
  // MariaDB's sequence table seq_1_to_N supplies the rows without a loop. Row 40, for example,
  // gets monitor 41, response_ms 40, is_up 0 (one row in 40 is down) and checked_at newestAt - 40.
  // The probe columns take their defaults.
  auto filled = db.UpdatePrepared(fmt::format("INSERT INTO {} (monitor_id, response_ms, is_up, checked_at) SELECT "
                                              "seq % 500 + 1, seq % 997, seq % 40 <> 0, ? - seq % 86400 FROM seq_1_to_{}",
                                              table, rows),
                                  {newestAt});
  // A failed ASSERT leaves just this function; the caller runs on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(filled.has_value()) << filled.error().message;
}

platform::Result<platform::db::Tx> holdTable(platform::db::Database& db, const std::string& table) {
  auto pool = db.GetDB();
  if (!pool) {
    // ADD_FAILURE is used because ASSERT macros need a function that returns void.
    ADD_FAILURE() << "no connection pool to hold " << table;
    return platform::fail("no connection pool");
  }
  auto tx = pool->Begin();
  if (!tx) {
    ADD_FAILURE() << tx.error().message;
    return tx;
  }
  // One read is enough, even of an empty table: InnoDB transactions keep the metadata lock until
  // they end, and ALTER TABLE has to wait for it.
  auto read = tx->Query("SELECT id FROM " + table + " LIMIT 1");
  if (!read) {
    ADD_FAILURE() << "reading " << table << ": " << read.error().message;
    return std::unexpected(read.error());
  }
  return tx;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // The deadline is checked after done, so done is asked at least once even with a zero limit,
    // and once more after the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::vector<RunningAlter> runningAlters(platform::db::Database& db) {
  // The pattern is anchored at the start, so this SELECT does not find itself in the process list.
  auto rows = db.GetAllPrepared(
      "SELECT query_id, id, state, info FROM information_schema.processlist WHERE db = DATABASE() AND info LIKE "
      "'ALTER TABLE%'");
  std::vector<RunningAlter> out;
  // A failed query looks the same as no running ALTER.
  if (!rows) return out;
  for (const auto& r : *rows)
    out.push_back({platform::db::toInt64(r, "query_id"), platform::db::toInt64(r, "id"),
                   platform::db::toString(r, "state"), platform::db::toString(r, "info")});
  return out;
}

bool alterWaitsForTable(platform::db::Database& db) {
  return std::ranges::any_of(runningAlters(db), &RunningAlter::waitsForTable);
}

}  // namespace testsupport
