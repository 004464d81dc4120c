#pragma once
// The reminder schedule of down alerts and the owner's alert channels as a due row carries them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_types.h"
#include "monitor/due_monitor.h"
#include "platform/db/value.h"

namespace monitor {

// Gaps before reminders 2, 3, ... when the setting is empty, and the most alerts per outage.
inline const std::vector<int64_t> kDefaultReminderIntervals = {180, 360, 600, 1800, 3600};
inline constexpr int64_t kDefaultMaxDownAlerts = 6;

// True when the node, down with `count` alerts sent (the last at `last`), is due its next reminder.
bool ShouldSendDownReminder(int64_t count, int64_t last, int64_t now, const core::MonitorConfig& settings);

// "180,360,600,1800,3600" for an empty list; otherwise the values joined by ",".
std::string FormatReminderIntervals(const std::vector<int64_t>& intervals);
// Comma-separated positive integers in their order; anything else is skipped silently.
std::vector<int64_t> ParseReminderIntervals(std::string_view text);

// The owner's alert channels, read from a due row (user columns and the dingtalk_ keys).
struct alertChannels {
  bool alertEnabled = false;  // governs mail only
  std::string mailTo;
  bool mailOK = false;
  bool dingTalkOK = false;
  std::string webhook;
  std::string secret;
  bool notifyRecovery = false;
};

// mailAlertsEnabled and dingTalkEnabled are the site switches (mail delivery configured,
// dingtalk.enabled of a fresh configuration).
alertChannels buildAlertChannelsWith(const DueMonitor& m, bool mailAlertsEnabled, bool dingTalkEnabled);
alertChannels buildAlertChannelsWith(const platform::db::Row& row, bool mailAlertsEnabled, bool dingTalkEnabled);
// The same with the site switches read now.
alertChannels buildAlertChannels(const DueMonitor& m);

}  // namespace monitor
