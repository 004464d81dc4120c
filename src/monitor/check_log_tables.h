#pragma once
// Monthly check-log tables: one table per local calendar month (tl_check_logs_YYYYMM) plus the
// read-only legacy table tl_check_logs. Inserts, filtered queries and counts across months, the
// purge, and the table listing/dropping of the admin console.
//
// Table names only reach SQL text when they come from CheckLogTableForUnix or have passed
// isValidCheckLogTableName; every value is a bound parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/db.h"
#include "platform/result.h"

namespace monitor {

// One check to store.
struct CheckLogEntry {
  int64_t MonitorID = 0;
  std::string ProbeNodeID;
  std::string ProbeRegionCode;
  int StatusCode = 0;
  int ResponseMs = 0;
  int IsUp = 0;  // 1 or 0
  std::string ErrorType;
  std::string ErrorMessage;
  int64_t CheckedAt = 0;  // Unix seconds
};

// The filter of QueryCheckLogs and CountCheckLogs.
struct CheckLogQuery {
  int64_t MonitorID = 0;    // > 0: only this monitor
  std::string ProbeNodeID;  // trimmed; not blank: only this node
  int64_t From = 0;         // > 0: checked_at >= From; also picks the tables
  int64_t To = 0;           // > 0: checked_at <= To; also picks the tables
  bool DownOnly = false;
  bool UpOnly = false;      // wins over DownOnly
  std::string Keyword;      // trimmed; matches the monitor's name or URL (joins tl_monitors)
  int Limit = 0;            // > 0: at most this many rows
  int Offset = 0;           // with Limit > 0: rows skipped
  bool JoinMonitor = false; // adds monitor_name and monitor_url
  bool Ascending = false;   // oldest first
  // Column list of each per-table SELECT without JoinMonitor; a fixed list chosen by the caller
  // (never request input), always including l.checked_at. Blank: kDefaultCheckLogColumns.
  std::string Columns;
};

inline constexpr std::string_view kDefaultCheckLogColumns =
    "l.id, l.monitor_id, l.status_code, l.response_ms, l.is_up, l.error_type, l.error_message, l.checked_at";
inline constexpr std::string_view kJoinedCheckLogColumns =
    "l.id, l.monitor_id, l.status_code, l.response_ms, l.is_up, l.error_type, l.error_message, l.checked_at, "
    "m.name AS monitor_name, m.url AS monitor_url";

inline constexpr std::string_view kLegacyCheckLogTable = "tl_check_logs";
// Longest error_message a check-log row holds.
inline constexpr size_t kCheckLogErrorMessageMax = 512;

// One table as the admin table manager lists it.
struct CheckLogTableMeta {
  std::string TableName;
  std::string MonthKey;  // YYYYMM, or "legacy"
  std::string MonthLabel;
  int64_t RowCount = 0;
  int64_t DataSize = 0;  // data + index bytes
  std::string DataSizeLabel;
  int64_t MinCheckedAt = 0;
  int64_t MaxCheckedAt = 0;
  bool IsCurrentMonth = false;
  bool IsLegacy = false;
  bool CanDrop = false;
};

// Name of the monthly table of ts in the server's local zone (ts <= 0: now).
std::string CheckLogTableForUnix(int64_t ts);
// Creates the table when missing (legacy or monthly name only) and adds missing probe columns.
platform::Result<void> EnsureCheckLogTable(platform::db::Database& db, std::string_view table);
// Start-up step: adds probe columns to every existing table, then ensures this month's table; a
// failing table does not stop the others (the first error is returned). The keys older monthly
// tables lack are built later, in the background (check_log_indexes.h).
platform::Result<void> MigrateAllCheckLogShardTables(platform::db::Database& db);
// Stores one check in the table of its month, creating the table on first use.
platform::Result<void> InsertCheckLog(platform::db::Database& db, const CheckLogEntry& e);
platform::Result<platform::db::Rows> QueryCheckLogs(platform::db::Database& db, const CheckLogQuery& q);
platform::Result<int64_t> CountCheckLogs(platform::db::Database& db, const CheckLogQuery& q);
platform::Result<std::vector<CheckLogTableMeta>> ListCheckLogTableMeta(platform::db::Database& db);

// Number dropped so far travels with the error: a failure half-way keeps earlier drops counted.
struct DropCheckLogTablesResult {
  int dropped = 0;
  std::optional<platform::Error> error;
};
DropCheckLogTablesResult DropCheckLogTables(platform::db::Database& db, const std::vector<std::string>& names);

// Rows deleted plus tables dropped; on a database error the total so far comes with it.
struct PurgeCheckLogsResult {
  int64_t removed = 0;
  std::optional<platform::Error> error;
};
PurgeCheckLogsResult PurgeCheckLogsBefore(platform::db::Database& db, int64_t cutoff);

// The first maxBytes bytes of s, shortened further so that no UTF-8 character is split.
std::string cutUTF8(std::string_view s, size_t maxBytes);

// Internal steps, public for tests and the admin pages.
bool isValidCheckLogTableName(std::string_view name);
std::string monthKeyFromUnix(int64_t ts);
platform::Result<int64_t> monthEndUnix(std::string_view key);
std::string formatMonthLabel(std::string_view key);
std::string formatBytes(int64_t n);
// FROM of one table's part: the table as l, joined to tl_monitors as m when the filter needs the
// monitor (JoinMonitor or a keyword). logFirst: the log table leads the join. indexHint: an index
// hint of the log table.
std::string checkLogFrom(std::string_view table, const CheckLogQuery& q, bool logFirst = false,
                         std::string_view indexHint = {});
// Column list of each part: the joined list, the caller's, or the default.
std::string checkLogColumns(const CheckLogQuery& q);
// WHERE clause (without the keyword) and its bound values, in order.
std::pair<std::string, platform::db::Args> buildCheckLogWhere(const CheckLogQuery& q);
// Of the listed tables, those the range of q reads, ascending by name (now: the current time).
std::vector<std::string> pickCheckLogTablesForRange(const std::vector<std::string>& listed, int64_t from,
                                                    int64_t to, int64_t now);
platform::Result<std::vector<std::string>> listCheckLogTables(platform::db::Database& db);
platform::Result<bool> checkLogTableExists(platform::db::Database& db, std::string_view table);
platform::Result<void> ensureCheckLogShardColumns(platform::db::Database& db, std::string_view table);
// Forgets which tables this process has seen (tests that drop tables behind its back).
void resetKnownCheckLogTables();

}  // namespace monitor
