/*
 * Turns one row of the due query into a typed record, column by column. Switch columns count as on
 * only at exactly 1, and integers pass through a saturating cast where the field is narrower than
 * the column value.
 */
#include "monitor/due_monitor.h"

#include <algorithm>
#include <climits>

namespace monitor {

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative timeout.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

DueMonitor dueMonitorFromRow(const platform::db::Row& row) {
  using platform::db::toInt64;
  using platform::db::toString;
  DueMonitor m;
  m.id = toInt64(row, "id");
  m.userID = toInt64(row, "user_id");
  m.name = toString(row, "name");
  m.url = toString(row, "url");
  m.method = toString(row, "method");
  m.intervalSec = toInt64(row, "interval_sec");
  m.timeoutSec = clampInt(toInt64(row, "timeout_sec"));
  m.expectedStatus = clampInt(toInt64(row, "expected_status"));
  m.followRedirects = toInt64(row, "follow_redirects") == 1;
  // Headers that do not parse leave customHeaders empty, and the rest of the row is still used.
  if (auto h = ParseCustomHeadersJSON(toString(row, "custom_headers"))) m.customHeaders = std::move(*h);
  m.nodeNextCheckAt = toInt64(row, "node_next_check_at");
  m.email = toString(row, "email");
  m.alertEmail = toString(row, "alert_email");
  m.alertEnabled = toInt64(row, "alert_enabled") == 1;
  m.notifyOnRecovery = toInt64(row, "notify_on_recovery") == 1;
  m.dingTalkEnabled = toInt64(row, "dingtalk_enabled") == 1;
  m.dingTalkWebhook = toString(row, "dingtalk_webhook");
  m.dingTalkSecret = toString(row, "dingtalk_secret");
  return m;
}

}  // namespace monitor
