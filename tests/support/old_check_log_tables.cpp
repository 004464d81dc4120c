#include "support/old_check_log_tables.h"

#include <fmt/format.h>

#include <algorithm>

namespace testsupport {

std::string oldCheckLogTableSQL(std::string_view table, OldCheckLogTable layout) {
  const bool probeColumns = layout != OldCheckLogTable::kWithoutProbeColumns;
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

std::vector<RunningAlter> runningAlters(platform::db::Database& db) {
  auto rows = db.GetAllPrepared(
      "SELECT query_id, id, state, info FROM information_schema.processlist WHERE db = DATABASE() AND info LIKE "
      "'ALTER TABLE%'");
  std::vector<RunningAlter> out;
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
