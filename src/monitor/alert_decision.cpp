/*
 * Decides when a node that stays down is due its next alert, converts the reminder gaps between
 * text and numbers, and works out which channels can carry an owner's alert. An empty gap list
 * stands for the default schedule, both when deciding and when formatting. buildAlertChannels
 * reads the site switches itself; the other forms take them as arguments.
 */
#include "monitor/alert_decision.h"

#include <algorithm>
#include <charconv>

#include "notify/dingtalk_settings.h"
#include "notify/mail.h"
#include "platform/text/text.h"

namespace monitor {

using platform::db::toInt64;
using platform::db::toString;

bool ShouldSendDownReminder(int64_t count, int64_t last, int64_t now, const core::MonitorConfig& settings) {
  int64_t max = settings.alert_max_down_mails > 0 ? settings.alert_max_down_mails : kDefaultMaxDownAlerts;
  // The count includes the first alert, so a limit of 6 allows that one and five reminders.
  if (count < 1 || count >= max || last < 1) return false;
  const auto& gaps =
      settings.alert_reminder_intervals_sec.empty() ? kDefaultReminderIntervals : settings.alert_reminder_intervals_sec;
  // The last gap repeats once the list runs out. With the defaults, count 2 and last 1000 pick
  // index 1, a gap of 360, so the reminder is due from 1360.
  size_t idx = std::min<size_t>(static_cast<size_t>(count - 1), gaps.size() - 1);
  return now - last >= gaps[idx];
}

std::string FormatReminderIntervals(const std::vector<int64_t>& intervals) {
  const auto& list = intervals.empty() ? kDefaultReminderIntervals : intervals;
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(list[i]);
  }
  return out;
}

namespace {

// Decimal with an optional sign, nothing else, within int64.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a minus but no plus, so one sign is stripped and only a minus put back.
  // Without this check "+-5" would pass as -5.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  std::string buf = neg ? "-" + std::string(s) : std::string(s);
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), out);
  return ec == std::errc() && p == buf.data() + buf.size();
}

}  // namespace

std::vector<int64_t> ParseReminderIntervals(std::string_view text) {
  std::vector<int64_t> out;
  std::string_view t = platform::text::TrimSpaceView(text);
  if (t.empty()) return out;
  size_t start = 0;
  // "180, x,-5,360," gives 180 and 360; the trailing comma leaves an empty last piece, which is
  // skipped.
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    std::string_view piece = t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = platform::text::TrimSpaceView(piece);
    int64_t v = 0;
    if (!piece.empty() && parseDecimal(piece, v) && v > 0) out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

alertChannels buildAlertChannelsWith(const DueMonitor& m, bool mailAlertsEnabled, bool dingTalkEnabled) {
  alertChannels c;
  c.alertEnabled = m.alertEnabled;
  c.mailTo = platform::text::TrimSpace(m.alertEmail);
  if (c.mailTo.empty()) c.mailTo = platform::text::TrimSpace(m.email);
  c.mailOK = c.alertEnabled && !c.mailTo.empty() && mailAlertsEnabled;
  c.webhook = platform::text::TrimSpace(m.dingTalkWebhook);
  c.secret = platform::text::TrimSpace(m.dingTalkSecret);
  // alertEnabled plays no part here, and webhook and secret are filled in even when the channel is
  // off.
  c.dingTalkOK = m.dingTalkEnabled && dingTalkEnabled && !c.webhook.empty();
  c.notifyRecovery = m.notifyOnRecovery;
  return c;
}

alertChannels buildAlertChannelsWith(const platform::db::Row& row, bool mailAlertsEnabled, bool dingTalkEnabled) {
  return buildAlertChannelsWith(dueMonitorFromRow(row), mailAlertsEnabled, dingTalkEnabled);
}

alertChannels buildAlertChannels(const DueMonitor& m) {
  auto env = notify::dingTalkEnv();
  return buildAlertChannelsWith(m, notify::MailAlertsEnabled(), env.loaded && env.dingtalk.enabled);
}

}  // namespace monitor
