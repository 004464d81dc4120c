#pragma once
// Month tables of the check log as older versions made them, and the key builds on them as the
// server's process list shows them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace testsupport {

enum class OldCheckLogTable {
  kWithoutProbeColumns,  // the first layout: no probe columns, the primary key only
  kPrimaryKeyOnly,       // with the probe columns, the primary key only
  kPerMonitorKeys,       // with the per-monitor keys, before the time keys
};

// CREATE TABLE for a month table of that layout.
std::string oldCheckLogTableSQL(std::string_view table, OldCheckLogTable layout);

// An ALTER TABLE running in this database.
struct RunningAlter {
  int64_t queryId = 0;  // new for each statement, also on the same connection
  int64_t connectionId = 0;
  std::string state;
  std::string sql;
  bool waitsForTable() const { return state == "Waiting for table metadata lock"; }
};
std::vector<RunningAlter> runningAlters(platform::db::Database& db);
// Whether an ALTER in this database waits for a table's metadata lock.
bool alterWaitsForTable(platform::db::Database& db);

}  // namespace testsupport
