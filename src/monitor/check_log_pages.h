#pragma once
// One page of check logs (a CheckLogQuery with Limit > 0) read across the monthly tables without
// sorting every matching row.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/check_log_tables.h"

namespace monitor {

// tables: those the query's range reads, ascending by name.
platform::Result<platform::db::Rows> queryCheckLogPage(platform::db::Database& db, const CheckLogQuery& q,
                                                       std::vector<std::string> tables);
// The keys a page's part (or a count) in a monthly table is told to use: those that yield the
// filter's rows in page order, so that table statistics cannot turn the read into a scan of the
// month and a sort.
std::vector<std::string_view> checkLogPageIndexKeys(const CheckLogQuery& q);

// A month made by an older version may still lack a named key while it is being built.
bool isMissingKeyError(const platform::Error& e);

// The index hint of each table a read names ("" for none), by table name.
using CheckLogIndexHints = std::map<std::string, std::string, std::less<>>;
// Hints naming keys in every monthly table of tables (present: only the keys each one has). The
// legacy table gets none.
CheckLogIndexHints checkLogIndexHints(const std::vector<std::string>& tables, const std::vector<std::string_view>& keys);
platform::Result<CheckLogIndexHints> presentCheckLogIndexHints(platform::db::Database& db,
                                                               const std::vector<std::string>& tables,
                                                               const std::vector<std::string_view>& keys);

// Runs read(hints), a statement over tables that names each table's hint. When a table lacks one
// of the keys (its build has not come to it yet), read runs again naming only the keys each table
// has, so that a month missing one key keeps the others.
template <class Read>
auto readCheckLogsHinted(platform::db::Database& db, const std::vector<std::string>& tables,
                         const std::vector<std::string_view>& keys, Read&& read) -> decltype(read(CheckLogIndexHints{})) {
  auto r = read(checkLogIndexHints(tables, keys));
  if (r || !isMissingKeyError(r.error())) return r;
  auto present = presentCheckLogIndexHints(db, tables, keys);
  if (!present) return std::unexpected(present.error());
  return read(*present);
}
// Pages past this offset are merged by the server (1000; tests run both ways).
void setCheckLogDeepPageOffset(int64_t offset);

}  // namespace monitor
