#pragma once
// Applying one check result: the check-log row, the node's assignment, the monitor row, and the
// alert decision for that node (down, numbered reminders, recovery) with its tl_alert_events rows
// and the mail and DingTalk sends.
#include <cstdint>
#include <string_view>

#include "core/config_types.h"
#include "monitor/due_monitor.h"
#include "platform/db/db.h"

namespace monitor {

// row: the due row of the worker (tl_monitors columns, the owner's email, alert_email,
// alert_enabled, notify_on_recovery and the dingtalk_ keys). Without a database or a row nothing
// happens; database errors are passed over; nothing is logged. Sends only start background work.
void ApplyProbeReport(platform::db::Database* db, const core::Config* cfg, const platform::db::Row* row,
                      std::string_view nodeID, std::string_view regionCode, int64_t checkedAt, int statusCode,
                      int responseMs, bool up, std::string_view errorType, std::string_view errorMessage);
// The same for a due row already read into its record (the worker's form).
void ApplyProbeReport(platform::db::Database* db, const core::Config* cfg, const DueMonitor& m,
                      std::string_view nodeID, std::string_view regionCode, int64_t checkedAt, int statusCode,
                      int responseMs, bool up, std::string_view errorType, std::string_view errorMessage);

// The event_type values of tl_alert_events.
inline constexpr std::string_view kAlertEventDown = "down";
inline constexpr std::string_view kAlertEventDownReminder = "down_reminder";
inline constexpr std::string_view kAlertEventRecovery = "recovery";
// mail_error of a first down alert that mail could not carry because mail alerts are off.
inline constexpr std::string_view kMailDisabledError = "mail disabled or smtp not configured";

}  // namespace monitor
