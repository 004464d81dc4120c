/*
 * Works out how many days of check logs to keep and deletes the older ones in a single purge.
 */
#include "monitor/retention.h"

#include "core/edition.h"
#include "monitor/check_log_tables.h"
#include "platform/log/log.h"

namespace monitor {

int64_t retentionDaysFrom(const core::Config* cfg, int64_t previous) {
  int64_t days = previous;
  if (cfg != nullptr) days = core::EffectiveLogRetentionDays(cfg->monitor.EffectiveDefaults().log_retention_days);
  // Catches zero and negative values from either source, which would otherwise move the cut-off to
  // now or later.
  return days <= 0 ? kDefaultRetentionDays : days;
}

int64_t runRetentionOnce(platform::db::Database& db, int64_t days, int64_t now) {
  auto r = PurgeCheckLogsBefore(db, now - days * 86400);
  // A failed purge may still have removed something.
  if (r.error) return r.removed;
  if (r.removed > 0) platform::log::printf("[worker] pruned {} check log records/tables", r.removed);
  return r.removed;
}

}  // namespace monitor
