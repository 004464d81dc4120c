#pragma once
// Keys the monthly check-log tables carry, and building them on tables made before they existed:
// in the background once the server listens, one table at a time, so that an upgraded server with
// large months does not wait for them.
#include <array>
#include <string_view>

#include "platform/db/db.h"
#include "platform/result.h"

namespace monitor {

struct CheckLogIndex {
  std::string_view name;
  std::string_view columns;
};

// One monitor's checks, of any node or of one node, by time.
inline constexpr CheckLogIndex kCheckLogMonitorTimeIndex{"idx_monitor_time", "monitor_id, checked_at"};
inline constexpr CheckLogIndex kCheckLogMonitorNodeTimeIndex{"idx_monitor_node_time",
                                                             "monitor_id, probe_node_id, checked_at"};
// The admin list without a filter and the dashboard's counts of the last day read by time alone.
inline constexpr CheckLogIndex kCheckLogTimeIndex{"idx_checked_at", "checked_at"};
// Up only / down only, newest first: down checks are rare and would otherwise be found by walking
// every row of the month.
inline constexpr CheckLogIndex kCheckLogResultTimeIndex{"idx_is_up_time", "is_up, checked_at"};
inline constexpr std::array<CheckLogIndex, 4> kCheckLogIndexes{kCheckLogMonitorTimeIndex, kCheckLogMonitorNodeTimeIndex,
                                                               kCheckLogTimeIndex, kCheckLogResultTimeIndex};

// Adds the keys above that a monthly table lacks, all in one statement (one rebuild of the table;
// the legacy table is left as it is). A key that another process added meanwhile counts as added.
platform::Result<void> ensureCheckLogIndexes(platform::db::Database& db, std::string_view table);
// ensureCheckLogIndexes on every monthly table in turn, newest first; a failure is logged and the
// next table taken.
void BuildMissingCheckLogIndexes(platform::db::Database& db);
// Start-up, once the server listens: BuildMissingCheckLogIndexes on GetDB in a background thread
// (once per process).
void StartCheckLogIndexBuild();

}  // namespace monitor
