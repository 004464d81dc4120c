#pragma once
// Month tables of the check log as older versions made them, and the key builds on them as the
// server's process list shows them.
#include <chrono>
#include <cstdint>
#include <functional>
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

// Makes a month table of the layout before the keys (the primary key only) holding rows checks,
// spread over the day that ends at newestAt. Fails the test fatally when it cannot.
void fillOldCheckLogMonth(platform::db::Database& db, const std::string& table, int rows, int64_t newestAt);

// A transaction that has read table, so it holds the table's metadata lock until it ends. On a
// failure the test fails and an error comes back, for the caller's ASSERT to stop at.
platform::Result<platform::db::Tx> holdTable(platform::db::Database& db, const std::string& table);

// Asks done once per round, every step, until it says yes or limit has passed; whether it said
// yes. done is not asked again after that (a caller's done may keep what it found).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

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
