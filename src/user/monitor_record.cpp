/*
 * Carries a monitor row from the database to JSON through one typed struct. The reader looks up
 * each column by name and converts it, and the writer puts the fields out again under the same
 * names without changing a value. The two lists and the struct have to stay in step: a column
 * added to the reader alone never shows up in the JSON.
 */
#include "user/monitor_record.h"

namespace user {

using platform::db::toInt64;
using platform::db::toString;

// Columns are matched by name at run time, so a SELECT that leaves one out still yields a record.
// Without status, for example, Status reads 0, the same value as a deleted monitor, so the query
// has to name the columns its caller relies on.
MonitorRecord monitorRecordFromRow(const platform::db::Row& row) {
  MonitorRecord m;
  m.ID = toInt64(row, "id");
  m.UserID = toInt64(row, "user_id");
  m.Name = toString(row, "name");
  m.URL = toString(row, "url");
  m.Method = toString(row, "method");
  m.IntervalSec = toInt64(row, "interval_sec");
  m.TimeoutSec = toInt64(row, "timeout_sec");
  m.ExpectedStatus = toInt64(row, "expected_status");
  m.FollowRedirects = toInt64(row, "follow_redirects");
  m.CustomHeaders = toString(row, "custom_headers");
  m.ProbeNodeID = toString(row, "probe_node_id");
  m.ProbeRegionCode = toString(row, "probe_region_code");
  m.Status = toInt64(row, "status");
  m.CurrentState = toInt64(row, "current_state");
  m.LastStatusCode = toInt64(row, "last_status_code");
  m.LastResponseMs = toInt64(row, "last_response_ms");
  m.LastError = toString(row, "last_error");
  m.LastCheckedAt = toInt64(row, "last_checked_at");
  m.NextCheckAt = toInt64(row, "next_check_at");
  m.ConsecutiveFailures = toInt64(row, "consecutive_failures");
  m.DownAlertCount = toInt64(row, "down_alert_count");
  m.LastDownAlertAt = toInt64(row, "last_down_alert_at");
  m.CreatedAt = toInt64(row, "created_at");
  m.UpdatedAt = toInt64(row, "updated_at");
  return m;
}

// The flag and state columns go out as the stored integers, so follow_redirects is 1 or 0 and not
// true or false; a client has to compare numbers.
platform::json::Json monitorColumnsJSON(const MonitorRecord& m) {
  return platform::json::Json{
      {"id", m.ID},
      {"user_id", m.UserID},
      {"name", m.Name},
      {"url", m.URL},
      {"method", m.Method},
      {"interval_sec", m.IntervalSec},
      {"timeout_sec", m.TimeoutSec},
      {"expected_status", m.ExpectedStatus},
      {"follow_redirects", m.FollowRedirects},
      {"custom_headers", m.CustomHeaders},
      {"probe_node_id", m.ProbeNodeID},
      {"probe_region_code", m.ProbeRegionCode},
      {"status", m.Status},
      {"current_state", m.CurrentState},
      {"last_status_code", m.LastStatusCode},
      {"last_response_ms", m.LastResponseMs},
      {"last_error", m.LastError},
      {"last_checked_at", m.LastCheckedAt},
      {"next_check_at", m.NextCheckAt},
      {"consecutive_failures", m.ConsecutiveFailures},
      {"down_alert_count", m.DownAlertCount},
      {"last_down_alert_at", m.LastDownAlertAt},
      {"created_at", m.CreatedAt},
      {"updated_at", m.UpdatedAt},
  };
}

}  // namespace user
