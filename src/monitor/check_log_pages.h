#pragma once
// One page of check logs (a CheckLogQuery with Limit > 0) read across the monthly tables without
// sorting every matching row.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/check_log_tables.h"

namespace monitor {

// tables: those the query's range reads, ascending by name.
platform::Result<platform::db::Rows> queryCheckLogPage(platform::db::Database& db, const CheckLogQuery& q,
                                                       std::vector<std::string> tables);
// The index hint of a page's part (or a count) in a monthly table: the key that yields the
// filter's rows in page order, so that table statistics cannot turn the read into a scan of the
// month and a sort.
std::string checkLogPageIndexHint(const CheckLogQuery& q);
// Pages past this offset are merged by the server (1000; tests run both ways).
void setCheckLogDeepPageOffset(int64_t offset);

}  // namespace monitor
