#pragma once
// The retention step: removes check logs older than the retention period.
#include <cstdint>
#include <optional>

#include "core/config_types.h"
#include "platform/db/db.h"

namespace monitor {

inline constexpr int64_t kDefaultRetentionDays = 30;

// The retention days of a configuration (log_retention_days with the edition cap); without one,
// the previous value; never below 1.
int64_t retentionDaysFrom(const core::Config* cfg, int64_t previous);

// One purge with the cut-off now - days * 86400; logs "[worker] pruned %d check log
// records/tables" when something went and no error came; errors are passed over.
// Returns the number removed.
int64_t runRetentionOnce(platform::db::Database& db, int64_t days, int64_t now);

}  // namespace monitor
