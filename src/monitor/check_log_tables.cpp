/*
 * Stores checks in one table per local calendar month and reads, counts, lists, drops and purges
 * them across those tables and one legacy table. An insert derives the table from the check's
 * time, ensures it exists with its probe columns, and notes it in a process-wide set, so that
 * later inserts skip the look-up. Reads list the tables from information_schema, keep the months
 * the range touches, and apply one shared WHERE clause to each; a query with a limit goes to
 * queryCheckLogPage. Table names enter the SQL as text, so names given by a caller must pass
 * isValidCheckLogTableName first.
 */
#include "monitor/check_log_tables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "monitor/check_log_indexes.h"
#include "monitor/check_log_pages.h"
#include "monitor/row_text.h"
#include "platform/db/column_exists.h"
#include "platform/db/server_error.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace monitor {

using platform::Result;
using platform::db::Args;
using platform::db::Database;
using platform::db::Rows;

namespace {

constexpr std::string_view kShardPrefix = "tl_check_logs_";
// The same pattern as shardNamePattern, for the server's REGEXP; the two must change together. The
// server's match only narrows the list: each name is checked again here after lower-casing.
constexpr const char* kShardRegexpSQL = "^tl_check_logs_[0-9]{6}$";

const RE2& shardNamePattern() {
  static const RE2 re("^tl_check_logs_\\d{6}$");
  return re;
}

using platform::text::ToLowerASCII;

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// "tl_check_logs_202403" gives "202403"; a name no longer than the prefix gives an empty key. The
// prefix itself is not compared, so pass only names that have been checked.
std::string monthKeyOf(std::string_view table) {
  if (table.size() <= kShardPrefix.size()) return {};
  return std::string(table.substr(kShardPrefix.size()));
}

// Tables this process has created or seen, per database, so an insert does not ask the server
// every time. Drops through this module forget their entries; a table dropped by someone else is
// noticed by the failing insert, which ensures the table and tries once more.
class KnownTables {
 public:
  // has and add lock separately, so two threads may both miss a table and both ensure it.
  // EnsureCheckLogTable allows for that: a table or column the other made first counts as present.
  bool has(const std::string& dbKey, const std::string& table) {
    std::lock_guard lk(mu_);
    return set_.contains({dbKey, table});
  }
  void add(const std::string& dbKey, const std::string& table) {
    std::lock_guard lk(mu_);
    set_.insert({dbKey, table});
  }
  void forget(const std::string& dbKey, const std::string& table) {
    std::lock_guard lk(mu_);
    set_.erase({dbKey, table});
  }
  void clear() {
    std::lock_guard lk(mu_);
    set_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> set_;
};

KnownTables& knownTables() {
  static KnownTables k;
  return k;
}

// Identifies the database behind db: server address and schema name.
std::string databaseKey(Database& db) {
  if (auto pool = db.GetDB()) {
    const auto& o = pool->options();
    return fmt::format("{}:{}/{}", o.host, o.port, o.database);
  }
  // Without a pool the object's address is the key, so what is known then holds for this Database
  // object alone.
  return fmt::format("@{}", static_cast<const void*>(&db));
}

bool isMissingTableError(const platform::Error& e) {
  return platform::db::isServerError(e, platform::db::kErrNoSuchTable);
}

// The keys come from kCheckLogIndexes, so a new month starts with the ones the background build
// adds to older tables. The two probe columns must stay defined as in addMissingShardColumns, or
// new and upgraded tables would differ.
std::string createTableSQL(std::string_view table) {
  std::string keys;
  for (const auto& k : kCheckLogIndexes) fmt::format_to(std::back_inserter(keys), ", KEY {} ({})", k.name, k.columns);
  return fmt::format(
      "CREATE TABLE {} ("
      "id BIGINT(20) NOT NULL AUTO_INCREMENT, "
      "monitor_id BIGINT(20) NOT NULL, "
      "probe_node_id VARCHAR(64) NOT NULL DEFAULT 'local', "
      "probe_region_code VARCHAR(32) NOT NULL DEFAULT 'default', "
      "status_code INT(11) NOT NULL DEFAULT 0, "
      "response_ms INT(11) NOT NULL DEFAULT 0, "
      "is_up TINYINT(1) NOT NULL DEFAULT 0, "
      "error_type VARCHAR(32) NOT NULL DEFAULT '', "
      "error_message VARCHAR(512) NOT NULL DEFAULT '', "
      "checked_at INT(11) NOT NULL DEFAULT 0, "
      "PRIMARY KEY (id){}"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='探测日志分表'",
      table, keys);
}

// The clock matters only for a range with a start and no end, which then ends with the current
// month.
Result<std::vector<std::string>> checkLogTablesForRange(Database& db, int64_t from, int64_t to) {
  auto listed = listCheckLogTables(db);
  if (!listed) return std::unexpected(listed.error());
  return pickCheckLogTablesForRange(*listed, from, to, nowUnix());
}

// Overwrites the row count the caller took from information_schema, an estimate for InnoDB, with
// an exact one when there are rows. COUNT(*) walks a whole index, so the cost grows with the
// table.
Result<void> fillCheckLogTableTimeRange(Database& db, CheckLogTableMeta& m) {
  auto row = db.GetRowPrepared(
      fmt::format("SELECT MIN(checked_at) AS min_at, MAX(checked_at) AS max_at, COUNT(*) AS cnt FROM {}", m.TableName));
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  m.MinCheckedAt = platform::db::toInt64(**row, "min_at");
  m.MaxCheckedAt = platform::db::toInt64(**row, "max_at");
  int64_t cnt = platform::db::toInt64(**row, "cnt");
  if (cnt > 0) m.RowCount = cnt;
  return {};
}

}  // namespace

// The keyword filter names m.name and m.url, so a keyword brings in the join even when JoinMonitor
// is off; this condition must match the one in buildCheckLogWhere. The join is an inner one:
// checks whose monitor no longer exists drop out of joined reads and counts alike.
std::string checkLogFrom(std::string_view table, const CheckLogQuery& q, bool logFirst, std::string_view indexHint) {
  std::string from = fmt::format("{} l", table);
  // SQL wants the index hint after the alias and before the join.
  if (!indexHint.empty()) fmt::format_to(std::back_inserter(from), " {}", indexHint);
  if (q.JoinMonitor || !trimSpace(q.Keyword).empty())
    fmt::format_to(std::back_inserter(from), " {} tl_monitors m ON m.id=l.monitor_id",
                   logFirst ? "STRAIGHT_JOIN" : "INNER JOIN");
  return from;
}

// JoinMonitor wins over q.Columns. Columns is pasted into the SELECT as it stands, so it must not
// carry user input, and it must yield checked_at, by which the merged rows are sorted.
std::string checkLogColumns(const CheckLogQuery& q) {
  if (q.JoinMonitor) return std::string(kJoinedCheckLogColumns);
  if (auto c = trimSpace(q.Columns); !c.empty()) return std::string(c);
  return std::string(kDefaultCheckLogColumns);
}

// Cuts to at most maxBytes without splitting a character. "a€" is 61 E2 82 AC; with maxBytes 3,
// s[3] is AC and s[2] is 82, both continuation bytes, so n falls to 1 and "a" is left. Reading
// s[n] stays in range because the text is longer than maxBytes here.
std::string cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t n = maxBytes;
  // s[n] is the first byte left out; when it continues a character, that character starts
  // earlier and goes too. A UTF-8 character has at most 3 continuation bytes.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
  if (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = maxBytes;  // not UTF-8 anyway
  return std::string(s.substr(0, n));
}

// Case matters, so callers lower-case names that come from outside or from the server. Only the
// six digits are checked, not the month: one ending in 13 passes here and is refused by
// monthEndUnix.
bool isValidCheckLogTableName(std::string_view name) {
  if (name == kLegacyCheckLogTable) return true;
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), shardNamePattern());
}

// Uses the process's time zone, as monthEndUnix does through mktime. The two must agree, or a
// purge would take a month to end at another moment than inserts do.
std::string monthKeyFromUnix(int64_t ts) {
  time_t t = static_cast<time_t>(ts);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

// Zero or less stands for now; CheckLogTableForUnix(0) is how the rest of the code asks for the
// current month's table.
std::string CheckLogTableForUnix(int64_t ts) {
  if (ts <= 0) ts = nowUnix();
  return std::string(kShardPrefix) + monthKeyFromUnix(ts);
}

// Last second of the month in local time, found as the first midnight of the next month less one.
// Fails for a key that is not a year and a month from 01 to 12.
Result<int64_t> monthEndUnix(std::string_view key) {
  if (key.size() != 6) return platform::fail("bad month key");
  int year = 0, month = 0;
  auto r1 = std::from_chars(key.data(), key.data() + 4, year);
  // from_chars stops at the first non-digit without an error, so "20x4" would read as 20;
  // comparing ptr with the end refuses it.
  if (r1.ec != std::errc() || r1.ptr != key.data() + 4) return platform::fail(fmt::format("bad month key year: {}", key));
  auto r2 = std::from_chars(key.data() + 4, key.data() + 6, month);
  if (r2.ec != std::errc() || r2.ptr != key.data() + 6) return platform::fail(fmt::format("bad month key month: {}", key));
  if (month < 1 || month > 12) return platform::fail("bad month");
  struct tm tm {};
  // tm_mon counts from 0, so the month's own number already means the next month: "202402" sets 2,
  // March, and the result is 29 February 23:59:59. December needs the step by hand: "202312"
  // becomes January 2024.
  tm.tm_year = (month == 12 ? year + 1 : year) - 1900;
  tm.tm_mon = month == 12 ? 0 : month;
  tm.tm_mday = 1;
  // Lets mktime find out whether summer time applies on that day; a fixed value could put the
  // month's end an hour off.
  tm.tm_isdst = -1;
  time_t next = mktime(&tm);
  if (next == static_cast<time_t>(-1)) return platform::fail("bad month");
  return static_cast<int64_t>(next) - 1;
}

// "202403" becomes "2024 年 3 月"; a key of another length is returned unchanged.
std::string formatMonthLabel(std::string_view key) {
  if (key.size() != 6) return std::string(key);
  std::string_view mm = key.substr(4, 2);
  while (!mm.empty() && mm.front() == '0') mm.remove_prefix(1);
  return fmt::format("{} 年 {} 月", key.substr(0, 4), mm);
}

std::string formatBytes(int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t u = 0;
  // Stops at TB, the last unit, so larger sizes keep growing in it: 1536 bytes give "1.5 KB", 2048
  // TB give "2048.0 TB".
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Each question mark adds one argument in the same order; a statement over several tables repeats
// the clause and must repeat the whole list with it. Columns are named through the aliases l and m
// that checkLogFrom sets. From and To are both inclusive, and zero leaves that side open.
std::pair<std::string, Args> buildCheckLogWhere(const CheckLogQuery& q) {
  std::string where = "1=1";
  Args args;
  if (q.MonitorID > 0) {
    where += " AND l.monitor_id=?";
    args.emplace_back(q.MonitorID);
  }
  if (auto node = trimSpace(q.ProbeNodeID); !node.empty()) {
    where += " AND l.probe_node_id=?";
    args.emplace_back(std::string(node));
  }
  if (q.From > 0) {
    where += " AND l.checked_at>=?";
    args.emplace_back(q.From);
  }
  if (q.To > 0) {
    where += " AND l.checked_at<=?";
    args.emplace_back(q.To);
  }
  // UpOnly wins when both are set.
  if (q.UpOnly) {
    where += " AND l.is_up=1";
  } else if (q.DownOnly) {
    where += " AND l.is_up=0";
  }
  if (auto kw = trimSpace(q.Keyword); !kw.empty()) {
    where += " AND (m.name LIKE ? OR m.url LIKE ?)";
    std::string like = fmt::format("%{}%", kw);
    args.emplace_back(like);
    args.emplace_back(like);
  }
  return {where, args};
}

std::vector<std::string> pickCheckLogTablesForRange(const std::vector<std::string>& listed, int64_t from, int64_t to,
                                                    int64_t now) {
  std::vector<std::string> out;
  // With both ends open every listed table is read, including months later than now.
  if (from <= 0 && to <= 0) {
    out = listed;
  } else {
    // Keys are four-digit year then month, so comparing them as text compares them by time: a
    // range from November 2023 to January 2024 keeps 202311, 202312 and 202401.
    std::string lo = from > 0 ? monthKeyFromUnix(from) : "197001";
    std::string hi = monthKeyFromUnix(to > 0 ? to : now);
    for (const auto& t : listed) {
      // The legacy table is not bound to a month, so it is kept for every range and the WHERE
      // clause sorts out its rows.
      if (t == kLegacyCheckLogTable) {
        out.push_back(t);
        continue;
      }
      std::string key = monthKeyOf(t);
      if (key.size() == 6 && lo <= key && key <= hi) out.push_back(t);
    }
  }
  // queryCheckLogPage relies on ascending names: it reads the months in this order, or reversed
  // for newest first.
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool> checkLogTableExists(Database& db, std::string_view table) {
  auto v = db.GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
      {std::string(table)});
  if (!v) return std::unexpected(v.error());
  return platform::db::schemaCount(*v) > 0;
}

Result<std::vector<std::string>> listCheckLogTables(Database& db) {
  // The alias looks idle but fixes the name the column is read by: MySQL 8 otherwise returns
  // information_schema columns in upper case.
  auto rows = db.GetAllPrepared(
      "SELECT table_name AS table_name FROM information_schema.tables "
      "WHERE table_schema = DATABASE() AND (table_name = ? OR table_name REGEXP ?)",
      {std::string(kLegacyCheckLogTable), kShardRegexpSQL});
  if (!rows) return std::unexpected(rows.error());
  // Names may become equal once lower-cased; the set keeps one of them and hands the list back
  // sorted.
  std::set<std::string> names;
  for (const auto& r : *rows) {
    std::string name = ToLowerASCII(platform::db::toString(r, "table_name"));
    if (isValidCheckLogTableName(name)) names.insert(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

namespace {

// The probe columns a table made by an older version lacks; the table exists.
Result<void> addMissingShardColumns(Database& db, std::string_view table) {
  // The order counts: probe_region_code is placed after probe_node_id, so that column must be
  // there first.
  static constexpr std::pair<const char*, const char*> patches[] = {
      {"probe_node_id", "ADD COLUMN probe_node_id VARCHAR(64) NOT NULL DEFAULT 'local' AFTER monitor_id"},
      {"probe_region_code", "ADD COLUMN probe_region_code VARCHAR(32) NOT NULL DEFAULT 'default' AFTER probe_node_id"},
  };
  // Not a select of the column: that would queue behind another process waiting to alter the
  // table, and hold up start-up.
  auto has = platform::db::columnNames(db, table);
  if (!has) return std::unexpected(has.error());
  for (const auto& [column, ddl] : patches) {
    if (has->contains(column)) continue;
    // Another process starting at the same time may have added it since the look-up.
    auto r = db.UpdatePrepared(fmt::format("ALTER TABLE `{}` {}", table, ddl));
    if (!r && !platform::db::isServerError(r.error(), platform::db::kErrDupFieldName))
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

// Never creates a table: an unknown name or a table that is not there is a success with nothing
// done. EnsureCheckLogTable is the one that creates, and it refuses an unknown name.
Result<void> ensureCheckLogShardColumns(Database& db, std::string_view table) {
  if (!isValidCheckLogTableName(table)) return {};
  auto exists = checkLogTableExists(db, table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return addMissingShardColumns(db, table);
}

// On success the table exists and has both probe columns. Keys that an existing table lacks are
// not added here; that is left to the background build.
Result<void> EnsureCheckLogTable(Database& db, std::string_view table) {
  if (!isValidCheckLogTableName(table)) return platform::fail(fmt::format("invalid check log table: {}", table));
  // Looked up first, not CREATE TABLE IF NOT EXISTS: that waits for the lock of any ALTER running
  // on the table (another process building its keys), and start-up or the first insert with it.
  auto exists = checkLogTableExists(db, table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto r = db.UpdatePrepared(createTableSQL(table));
    // A table made just now has every column, so the column look-up is skipped.
    if (r) return {};
    // Another process made it since the look-up, perhaps an older one.
    if (!platform::db::isServerError(r.error(), platform::db::kErrTableExists)) return std::unexpected(r.error());
  }
  return addMissingShardColumns(db, table);
}

Result<void> MigrateAllCheckLogShardTables(Database& db) {
  // A table that fails does not keep the others, or this month's table, from their step.
  std::optional<platform::Error> first;
  if (auto tables = listCheckLogTables(db); !tables) {
    first = tables.error();
  } else {
    for (const auto& t : *tables) {
      if (auto r = ensureCheckLogShardColumns(db, t); !r && !first) first = r.error();
    }
  }
  // Done even when listing the tables failed, so that checks can be stored. On success the table
  // is noted as known, and the first insert of the month goes straight to its INSERT.
  std::string current = CheckLogTableForUnix(0);
  if (auto r = EnsureCheckLogTable(db, current); !r) {
    if (!first) first = r.error();
  } else {
    knownTables().add(databaseKey(db), current);
  }
  if (first) return std::unexpected(*first);
  return {};
}

// The month comes from the check's own time, so one stored late still lands in its month. The
// error text is repaired before it is cut, since a replacement character takes three bytes and can
// lengthen the text.
Result<void> InsertCheckLog(Database& db, const CheckLogEntry& e) {
  const std::string table = CheckLogTableForUnix(e.CheckedAt);
  const std::string dbKey = databaseKey(db);
  if (!knownTables().has(dbKey, table)) {
    // A failure leaves the table unknown, so the next insert tries to ensure it again.
    if (auto r = EnsureCheckLogTable(db, table); !r) return r;
    knownTables().add(dbKey, table);
  }
  std::string node(trimSpace(e.ProbeNodeID));
  if (node.empty()) node = "local";
  std::string region(trimSpace(e.ProbeRegionCode));
  if (region.empty()) region = "default";
  const std::string sql = fmt::format(
      "INSERT INTO {} (monitor_id, probe_node_id, probe_region_code, status_code, response_ms, is_up, error_type, "
      "error_message, checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      table);
  // The column holds 512 characters; a longer text would fail the whole insert in strict mode,
  // and so would bytes that are no UTF-8, which a checked site can put into the error text
  // (through a Location header, for one): they are stored as U+FFFD.
  const Args args{e.MonitorID,  node, region, e.StatusCode, e.ResponseMs, e.IsUp, e.ErrorType,
                  cutUTF8(platform::text::RepairUTF8(e.ErrorMessage), kCheckLogErrorMessageMax), e.CheckedAt};
  auto r = db.InsertPrepared(sql, args);
  // The server stored nothing when the table was missing, so sending the same row again cannot
  // double it. There is one retry; if that fails too, its error is returned.
  if (!r && isMissingTableError(r.error())) {
    // Dropped since we last saw it (by another process or a purge running meanwhile).
    knownTables().forget(dbKey, table);
    if (auto en = EnsureCheckLogTable(db, table); !en) return en;
    knownTables().add(dbKey, table);
    r = db.InsertPrepared(sql, args);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

// Without a limit every matching row is returned, sorted by the server in one statement, and
// Offset has no effect.
Result<Rows> QueryCheckLogs(Database& db, const CheckLogQuery& q) {
  auto tables = checkLogTablesForRange(db, q.From, q.To);
  if (!tables) return std::unexpected(tables.error());
  // With no table the UNION would have no part and the statement would be invalid.
  if (tables->empty()) return Rows{};
  if (q.Limit > 0) return queryCheckLogPage(db, q, std::move(*tables));
  const std::string columns = checkLogColumns(q);
  std::string sql = "SELECT * FROM (";
  Args args;
  auto [where, whereArgs] = buildCheckLogWhere(q);
  // UNION ALL, since each month numbers its own ids and a plain UNION would spend time removing
  // duplicates. Two filters over three tables make six arguments, in table order.
  for (size_t i = 0; i < tables->size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += fmt::format("SELECT {} FROM {} WHERE {}", columns, checkLogFrom((*tables)[i], q), where);
    args.insert(args.end(), whereArgs.begin(), whereArgs.end());
  }
  sql += ") AS merged ORDER BY checked_at ";
  sql += q.Ascending ? "ASC" : "DESC";
  return db.GetAllPrepared(sql, args);
}

// Each count names its keys. Without them (MariaDB 10.11, through the C API), the count of the
// last day read its range on idx_checked_at when the statement was new on the connection, but
// later runs of the same kept statement mostly walked a whole key: 83,205 reads for a month of
// 83,200 rows, 17,280 of them counted. The same text through SQL PREPARE/EXECUTE read the range
// every time; why the kept statement does not is unknown. With the keys named it reads the range.
Result<int64_t> CountCheckLogs(Database& db, const CheckLogQuery& q) {
  auto tables = checkLogTablesForRange(db, q.From, q.To);
  if (!tables) return std::unexpected(tables.error());
  auto [where, args] = buildCheckLogWhere(q);
  // A keyword count may be best read from the matching monitors through idx_monitor_time, which
  // a hint would forbid.
  const auto keys = trimSpace(q.Keyword).empty() ? checkLogPageIndexKeys(q) : std::vector<std::string_view>{};
  int64_t total = 0;
  // One statement per table, added up here; checks stored or purged meanwhile may be counted or
  // not. With no tables the total is 0. The join order is left to the optimiser, as a count needs
  // no time order.
  for (const auto& t : *tables) {
    auto v = readCheckLogsHinted(db, {t}, keys, [&](const CheckLogIndexHints& hints) {
      return db.GetOnePrepared(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", checkLogFrom(t, q, false, hints.at(t)), where),
                               args);
    });
    if (!v) return std::unexpected(v.error());
    total += platform::db::toInt64(*v);
  }
  return total;
}

// Runs one counting statement per table after the listing, so it gets slower with the rows kept,
// and an error from any table fails the whole list.
Result<std::vector<CheckLogTableMeta>> ListCheckLogTableMeta(Database& db) {
  auto rows = db.GetAllPrepared(
      "SELECT table_name AS table_name, table_rows AS table_rows, data_length AS data_length, "
      "index_length AS index_length FROM information_schema.tables "
      "WHERE table_schema = DATABASE() AND (table_name = ? OR table_name REGEXP ?) ORDER BY table_name DESC",
      {std::string(kLegacyCheckLogTable), kShardRegexpSQL});
  if (!rows) return std::unexpected(rows.error());
  const std::string current = CheckLogTableForUnix(0);
  std::vector<CheckLogTableMeta> out;
  for (const auto& r : *rows) {
    std::string name = ToLowerASCII(platform::db::toString(r, "table_name"));
    if (!isValidCheckLogTableName(name)) continue;
    CheckLogTableMeta m;
    m.TableName = name;
    m.RowCount = platform::db::toInt64(r, "table_rows");
    m.DataSize = platform::db::toInt64(r, "data_length") + platform::db::toInt64(r, "index_length");
    m.DataSizeLabel = formatBytes(m.DataSize);
    m.IsCurrentMonth = name == current;
    m.IsLegacy = name == kLegacyCheckLogTable;
    // The same rule DropCheckLogTables enforces; the legacy table may be dropped.
    m.CanDrop = name != current;
    if (m.IsLegacy) {
      m.MonthKey = "legacy";
      m.MonthLabel = "旧版单表（tl_check_logs）";
    } else {
      m.MonthKey = monthKeyOf(name);
      m.MonthLabel = formatMonthLabel(m.MonthKey);
    }
    if (auto f = fillCheckLogTableTimeRange(db, m); !f) return std::unexpected(f.error());
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const CheckLogTableMeta& a, const CheckLogTableMeta& b) {
    // The legacy table goes last, the months before it newest first.
    if (a.IsLegacy != b.IsLegacy) return b.IsLegacy;
    return a.TableName > b.TableName;
  });
  return out;
}

// Stops at the first error. Tables dropped before it stay dropped and are counted in dropped, so a
// result can hold both a count and an error. Blank names and tables already gone are skipped
// without counting.
DropCheckLogTablesResult DropCheckLogTables(Database& db, const std::vector<std::string>& names) {
  DropCheckLogTablesResult res;
  const std::string current = CheckLogTableForUnix(0);
  const std::string dbKey = databaseKey(db);
  for (const auto& raw : names) {
    std::string name = ToLowerASCII(trimSpace(raw));
    if (name.empty()) continue;
    if (name == current) {
      res.error = platform::Error(fmt::format("不能删除当月日志表 {}", name));
      return res;
    }
    if (!isValidCheckLogTableName(name)) {
      res.error = platform::Error(fmt::format("非法日志表名: {}", name));
      return res;
    }
    auto exists = checkLogTableExists(db, name);
    if (!exists) {
      res.error = exists.error();
      return res;
    }
    if (!*exists) continue;
    // Forgotten before the DROP, so that later inserts look the table up. An insert that notes it
    // again in between is covered by the retry in InsertCheckLog; if the DROP fails, the cost is
    // one extra look-up.
    knownTables().forget(dbKey, name);
    if (auto r = db.UpdatePrepared("DROP TABLE `" + name + "`"); !r) {
      res.error = r.error();
      return res;
    }
    ++res.dropped;
  }
  return res;
}

// Removes checks older than cutoff, itself excluded; zero or less does nothing. It stops at the
// first error, with removed holding what was done until then.
PurgeCheckLogsResult PurgeCheckLogsBefore(Database& db, int64_t cutoff) {
  PurgeCheckLogsResult res;
  if (cutoff <= 0) return res;
  auto tables = listCheckLogTables(db);
  if (!tables) {
    res.error = tables.error();
    return res;
  }
  const std::string dbKey = databaseKey(db);
  for (const auto& t : *tables) {
    // Holds checks of many months, so its old rows are deleted one by one and the table stays.
    if (t == kLegacyCheckLogTable) {
      auto n = db.DeletePrepared(fmt::format("DELETE FROM {} WHERE checked_at < ?", t), {cutoff});
      if (!n) {
        res.error = n.error();
        return res;
      }
      res.removed += *n;
      continue;
    }
    auto end = monthEndUnix(monthKeyOf(t));
    if (!end) continue;
    // A month that ended before the cutoff is dropped whole, which is far cheaper than deleting
    // its rows. With the cutoff at 1 March 00:00:00, February ended one second earlier and is
    // dropped, while March goes through the DELETE below.
    if (*end < cutoff) {
      knownTables().forget(dbKey, t);
      auto r = db.UpdatePrepared(fmt::format("DROP TABLE IF EXISTS {}", t));
      if (!r) {
        res.error = r.error();
        return res;
      }
      // A dropped month adds 1, however many rows it held; the deletes add their rows.
      res.removed += 1;
    } else {
      auto n = db.DeletePrepared(fmt::format("DELETE FROM {} WHERE checked_at < ?", t), {cutoff});
      if (!n) {
        res.error = n.error();
        return res;
      }
      res.removed += *n;
    }
  }
  return res;
}

// Forgets the tables of every database, so the next insert into each looks its table up again.
void resetKnownCheckLogTables() { knownTables().clear(); }

}  // namespace monitor
