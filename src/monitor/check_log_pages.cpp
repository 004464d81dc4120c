#include "monitor/check_log_pages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "monitor/check_log_indexes.h"
#include "monitor/row_text.h"
#include "platform/db/server_error.h"

namespace monitor {

using platform::Result;
using platform::db::Args;
using platform::db::Database;
using platform::db::Rows;

namespace {

std::atomic<int64_t>& deepPageOffsetValue() {
  static std::atomic<int64_t> v{1000};
  return v;
}
int64_t deepPageOffset() { return deepPageOffsetValue().load(std::memory_order_relaxed); }

// The legacy table has none of the keys.
std::string forceIndex(std::string_view table, const std::vector<std::string_view>& keys) {
  if (keys.empty() || table == kLegacyCheckLogTable) return "";
  return fmt::format("FORCE INDEX ({})", fmt::join(keys, ", "));
}

// Rows of a page being gathered, in the page's order, with their checked_at.
struct PageRows {
  Rows rows;
  std::vector<int64_t> at;
};

// Merges rows read in the page's order from tables that come after every table already read,
// so on equal checked_at the rows in hand stay first; keeps the first want.
void mergePageRows(PageRows& acc, Rows more, bool ascending, int64_t want) {
  std::vector<int64_t> moreAt;
  moreAt.reserve(more.size());
  for (const auto& r : more) moreAt.push_back(platform::db::toInt64(r, "checked_at"));
  PageRows out;
  const size_t cap = static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(acc.rows.size() + more.size())));
  out.rows.reserve(cap);
  out.at.reserve(cap);
  size_t i = 0, j = 0;
  while (out.rows.size() < cap) {
    bool fromMore = i == acc.rows.size() ||
                    (j < more.size() && (ascending ? moreAt[j] < acc.at[i] : moreAt[j] > acc.at[i]));
    if (fromMore) {
      out.rows.push_back(std::move(more[j]));
      out.at.push_back(moreAt[j++]);
    } else {
      out.rows.push_back(std::move(acc.rows[i]));
      out.at.push_back(acc.at[i++]);
    }
  }
  acc = std::move(out);
}

}  // namespace

std::vector<std::string_view> checkLogPageIndexKeys(const CheckLogQuery& q) {
  std::vector<std::string_view> keys;
  if (q.MonitorID > 0)
    keys.push_back(trimSpace(q.ProbeNodeID).empty() ? kCheckLogMonitorTimeIndex.name : kCheckLogMonitorNodeTimeIndex.name);
  // With a monitor as well, the optimiser picks the smaller of the two by its range estimates.
  if (q.UpOnly || q.DownOnly) keys.push_back(kCheckLogResultTimeIndex.name);
  if (keys.empty()) keys.push_back(kCheckLogTimeIndex.name);
  return keys;
}

bool isMissingKeyError(const platform::Error& e) { return platform::db::isServerError(e, platform::db::kErrKeyDoesNotExist); }

CheckLogIndexHints checkLogIndexHints(const std::vector<std::string>& tables, const std::vector<std::string_view>& keys) {
  CheckLogIndexHints hints;
  for (const auto& t : tables) hints[t] = forceIndex(t, keys);
  return hints;
}

Result<CheckLogIndexHints> presentCheckLogIndexHints(Database& db, const std::vector<std::string>& tables,
                                                     const std::vector<std::string_view>& keys) {
  if (tables.empty() || keys.empty()) return checkLogIndexHints(tables, keys);
  std::string in;
  Args args;
  for (const auto& t : tables) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(t);
  }
  auto rows = db.GetAllPrepared(
      fmt::format("SELECT DISTINCT table_name AS table_name, index_name AS index_name FROM information_schema.statistics "
                  "WHERE table_schema = DATABASE() AND table_name IN ({})",
                  in),
      args);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::vector<std::string_view>, std::less<>> has;
  for (const auto& r : *rows) {
    std::string table = platform::db::toString(r, "table_name");
    std::string key = platform::db::toString(r, "index_name");
    for (auto k : keys)
      if (k == key) has[table].push_back(k);
  }
  CheckLogIndexHints hints;
  for (const auto& t : tables) {
    auto it = has.find(t);
    hints[t] = it == has.end() ? "" : forceIndex(t, it->second);
  }
  return hints;
}

// Each table gives at most Limit+Offset rows in the page's order through its indexes. Rows of
// equal checked_at follow the reading order of their tables (newest month first, oldest first
// when ascending), then id.
//
// The months are read one by one until Limit+Offset rows are in hand; the tables left can then
// only hold rows that come before the last one in hand (the legacy table, or a month written under
// another time zone), and one statement reads just those. A far page (offset past
// deepPageOffset; a user can ask for any page) would bring every skipped row into this process:
// there one statement merges the tables' parts on the server, which skips the offset and sends
// only the page.
Result<Rows> queryCheckLogPage(Database& db, const CheckLogQuery& q, std::vector<std::string> tables) {
  const bool asc = q.Ascending;
  if (!asc) std::reverse(tables.begin(), tables.end());
  const int64_t offset = q.Offset > 0 ? q.Offset : 0;
  const int64_t want = static_cast<int64_t>(q.Limit) + offset;
  const std::string columns = checkLogColumns(q);
  const auto [where, whereArgs] = buildCheckLogWhere(q);
  const auto keys = checkLogPageIndexKeys(q);
  const char* dir = asc ? "ASC" : "DESC";
  const std::string order = fmt::format(" ORDER BY l.checked_at {0}, l.id {0} LIMIT ?", dir);
  // The log table leads the join, so its time order is walked instead of sorting the join.
  auto from = [&](const std::string& table, const CheckLogIndexHints& hints) {
    return checkLogFrom(table, q, true, hints.at(table));
  };
  // sqlOf(hints) names the tables of read.
  auto get = [&](const std::vector<std::string>& read, auto&& sqlOf, const Args& args) {
    return readCheckLogsHinted(db, read, keys,
                               [&](const CheckLogIndexHints& hints) { return db.GetAllPrepared(sqlOf(hints), args); });
  };
  // One statement over tables[first..] (with a bound, only rows before it; after it when
  // ascending) that leaves out the first skip rows; its parts are numbered for the merge's order,
  // and the numbers and ids are taken off again.
  auto merged = [&](size_t first, std::optional<int64_t> bound, int64_t skip) -> Result<Rows> {
    Args args;
    for (size_t i = first; i < tables.size(); ++i) {
      args.insert(args.end(), whereArgs.begin(), whereArgs.end());
      if (bound) args.emplace_back(*bound);
      args.emplace_back(want);
    }
    if (skip > 0) {
      args.emplace_back(want - skip);
      args.emplace_back(skip);
    }
    auto sqlOf = [&](const CheckLogIndexHints& hints) {
      std::string sql = "SELECT * FROM (";
      for (size_t i = first; i < tables.size(); ++i) {
        if (i > first) sql += " UNION ALL ";
        sql += fmt::format("(SELECT {}, {} AS tl_part, l.id AS tl_row FROM {} WHERE {}{}{})", columns, i,
                           from(tables[i], hints), where,
                           !bound ? "" : asc ? " AND l.checked_at<?" : " AND l.checked_at>?", order);
      }
      sql += fmt::format(") AS merged ORDER BY checked_at {0}, tl_part, tl_row {0}", dir);
      if (skip > 0) sql += " LIMIT ? OFFSET ?";
      return sql;
    };
    auto rows = get(std::vector<std::string>(tables.begin() + first, tables.end()), sqlOf, args);
    if (!rows) return rows;
    for (auto& r : *rows) {
      r.erase("tl_part");
      r.erase("tl_row");
    }
    return rows;
  };
  if (offset > deepPageOffset()) return merged(0, std::nullopt, offset);

  PageRows acc;
  size_t next = 0;
  for (; next < tables.size() && static_cast<int64_t>(acc.rows.size()) < want; ++next) {
    Args args = whereArgs;
    args.emplace_back(want);
    auto sqlOf = [&](const CheckLogIndexHints& hints) {
      return fmt::format("SELECT {} FROM {} WHERE {}{}", columns, from(tables[next], hints), where, order);
    };
    auto rows = get({tables[next]}, sqlOf, args);
    if (!rows) return std::unexpected(rows.error());
    mergePageRows(acc, std::move(*rows), asc, want);
  }
  if (next < tables.size()) {
    auto rows = merged(next, acc.at.back(), 0);
    if (!rows) return std::unexpected(rows.error());
    mergePageRows(acc, std::move(*rows), asc, want);
  }
  if (static_cast<int64_t>(acc.rows.size()) <= offset) return Rows{};
  return Rows(std::make_move_iterator(acc.rows.begin() + offset), std::make_move_iterator(acc.rows.end()));
}

void setCheckLogDeepPageOffset(int64_t offset) { deepPageOffsetValue().store(offset, std::memory_order_relaxed); }

}  // namespace monitor
