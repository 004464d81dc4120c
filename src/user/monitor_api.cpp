/*
 * Answers the signed-in user's monitor requests as JSON. A handler first gets its caller, and
 * mostly the owned monitor, from a helper that writes the error answer itself and returns nullopt,
 * so the handler then just returns. Monitor rows move between status 1 (running), 2 (paused) and 0
 * (deleted); reads here accept only 1 and 2, so a deleted row stays stored but is out of reach.
 * Create and update save the monitor row first and its probe nodes second, because the nodes refer
 * to the monitor's id.
 */
#include "user/monitor_api.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/i18n.h"
#include "core/session.h"
#include "monitor/check_log_tables.h"
#include "monitor/labels.h"
#include "monitor/monitor_assignments.h"
#include "monitor/monitor_ref.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "user/chart_labels.h"
#include "user/monitor_list.h"
#include "user/monitor_payload.h"
#include "user/numbers.h"

namespace user {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

constexpr int64_t kPauseDelaySec = 31536000;  // a paused monitor's next check: a year ahead
// Both the cap and the default: a missing limit, 0 or 51 all give 50.
constexpr int kLogsMaxLimit = 50;

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The session and the database, or the 401 answer written.
struct Caller {
  core::SessionUser user;
  // Sharing ownership keeps the database object alive until the handler is done with it.
  std::shared_ptr<platform::db::Database> db;
};

std::optional<Caller> sessionOr401(Request& r, ResponseWriter& w) {
  auto u = core::GetSessionUser(r);
  auto db = core::GetDB();
  if (!u || !db) {
    core::jsonPayloadUnauthorized(w);
    return std::nullopt;
  }
  return Caller{std::move(*u), std::move(db)};
}

// Session, then the owned monitor of the {id} segment; otherwise the 401 or 404 answer written.
std::optional<std::pair<Caller, MonitorRecord>> ownedOrAnswer(Request& r, ResponseWriter& w) {
  auto c = sessionOr401(r, w);
  if (!c) return std::nullopt;
  auto m = loadMonitorOwned(*c->db, monitorIDFromRequest(r), c->user.ID);
  // A bad id, a deleted monitor, another user's monitor and a failed query all get this one 404,
  // so the answer does not reveal that an id belongs to someone else.
  if (!m) {
    core::jsonMsg(w, 404, false, core::T("error_not_found"));
    return std::nullopt;
  }
  return std::pair{std::move(*c), std::move(*m)};
}

// Without a loaded configuration the built-in defaults apply, so payloads are still checked
// against some settings.
core::MonitorConfig monitorSettings(const std::optional<core::Config>& cfg) {
  return cfg ? cfg->monitor.EffectiveDefaults() : core::MonitorConfig{}.EffectiveDefaults();
}

enum class CreateOutcome { Created, QuotaReached, DBError };

// The quota test and the insert run in one transaction that first locks the user's row, so
// concurrent creates of one user are serialised and cannot pass the quota together.
CreateOutcome insertWithinQuota(platform::db::Database& db, int64_t userID, const monitorPayload& p,
                                int64_t siteQuota, int64_t now, int64_t* newID) {
  auto pool = db.GetDB();
  if (!pool) return CreateOutcome::DBError;
  auto tx = pool->Begin();
  if (!tx) return CreateOutcome::DBError;
  // The lock has to come before the count. With a quota of 10 and 9 monitors, two creates at once
  // could otherwise both count 9 and both insert; now the second waits here and then counts 10.
  auto user = tx->Query("SELECT max_monitors FROM tl_users WHERE id=? FOR UPDATE", {userID});
  if (!user) return CreateOutcome::DBError;
  std::optional<int64_t> stored;
  // A missing user row leaves stored empty, which quotaFromStored can tell from a stored 0.
  if (!user->empty()) stored = platform::db::toInt64(user->front(), "max_monitors");
  int64_t quota = quotaFromStored(siteQuota, stored);
  // Paused monitors count as well, so pausing one does not make room for another; deleting one
  // does.
  auto count = tx->Query("SELECT COUNT(*) AS c FROM tl_monitors WHERE user_id=? AND status IN (1,2)", {userID});
  if (!count) return CreateOutcome::DBError;
  int64_t have = count->empty() ? 0 : platform::db::toInt64(count->front(), "c");
  if (have >= quota) return CreateOutcome::QuotaReached;
  int64_t next = monitor::StaggeredNextCheckAt(now, scheduleWindow(now, p.IntervalSec));
  // The row starts running, with fixed node and region values; the nodes the user chose are saved
  // by the caller once the id is known.
  auto ins = tx->Exec(
      "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'local', 'default', 1, ?, ?, ?)",
      {userID, p.Name, p.URL, p.Method, p.IntervalSec, p.TimeoutSec, p.ExpectedStatus, p.FollowRedirects ? 1 : 0,
       next, now, now});
  if (!ins) return CreateOutcome::DBError;
  // The new id is handed out only after the commit succeeds, so on every other outcome the
  // caller's id stays untouched.
  if (!tx->Commit()) return CreateOutcome::DBError;
  *newID = ins->lastInsertId;
  return CreateOutcome::Created;
}

// The body as a checked monitor payload; otherwise the 400 answer written.
std::optional<monitorPayload> validPayloadOr400(Request& r, ResponseWriter& w, const std::optional<core::Config>& cfg) {
  auto p = parseMonitorPayload(r);
  if (!p) {
    core::jsonMsg(w, 400, false, p.error().message);
    return std::nullopt;
  }
  if (auto v = validateMonitorPayload(*p, monitorSettings(cfg), monitorMinIntervalSec(cfg)); !v) {
    core::jsonMsg(w, 400, false, v.error().message);
    return std::nullopt;
  }
  return std::move(*p);
}

}  // namespace

// An interval of 0 or less counts as 300 seconds. With 100 seconds left before kMaxScheduleUnix,
// an interval of 300 gives 100; at or past that limit the result is 1, so callers always get a
// positive window. Subtracting now from the limit, rather than adding the interval to now, keeps a
// huge interval from overflowing.
int64_t scheduleWindow(int64_t now, int64_t intervalSec) {
  if (intervalSec <= 0) intervalSec = 300;
  int64_t room = now < kMaxScheduleUnix ? kMaxScheduleUnix - now : 1;
  return std::max<int64_t>(1, std::min(intervalSec, room));
}

std::optional<MonitorRecord> loadMonitorOwned(platform::db::Database& db, int64_t id, int64_t userID) {
  // Ids of zero or less are turned away without asking the database.
  if (id <= 0) return std::nullopt;
  // Ownership and status are tested in the query itself, so no record of another user or of a
  // deleted monitor is ever built.
  auto row = db.GetRowPrepared("SELECT * FROM tl_monitors WHERE id=? AND user_id=? AND status IN (1,2)", {id, userID});
  if (!row || !*row) return std::nullopt;
  return monitorRecordFromRow(**row);
}

void HandleAPIMonitorList(Request& r, ResponseWriter& w) {
  auto c = sessionOr401(r, w);
  if (!c) return;
  // The method is checked after the session, so a caller who is not signed in gets 401 whatever
  // the method.
  if (r.method != "GET") {
    core::jsonMsg(w, 405, false, core::T("error_method_not_allowed"));
    return;
  }
  core::jsonPayload(w, true, userMonitorsAPIPayload(*c->db, c->user.ID, monitorListPage(r), monitorListFilter(r)));
}

void HandleAPIMonitorCreate(Request& r, ResponseWriter& w) {
  auto c = sessionOr401(r, w);
  if (!c) return;
  if (r.method != "POST") {
    core::jsonMsg(w, 405, false, core::T("error_method_not_allowed"));
    return;
  }
  auto cfg = core::GetConfig();
  auto p = validPayloadOr400(r, w, cfg);
  if (!p) return;
  // One clock reading serves the insert and the node schedule, so both are worked out from the
  // same moment.
  int64_t now = nowUnix();
  auto nodeIDs = resolveMonitorPayloadProbeNodes(*p);
  int64_t id = 0;
  switch (insertWithinQuota(*c->db, c->user.ID, *p, siteMaxMonitors(cfg), now, &id)) {
    case CreateOutcome::QuotaReached:
      core::jsonMsg(w, 400, false, core::T("error_monitor_quota"));
      return;
    case CreateOutcome::DBError:
      core::jsonMsg(w, 500, false, core::T("error_db"));
      return;
    case CreateOutcome::Created:
      break;
  }
  // The insert is already committed here, so a failure cannot roll it back. The row is marked
  // deleted instead, which takes it out of the user's quota and of the reads that want status 1 or
  // 2.
  if (auto s = monitor::SaveMonitorProbeNodes(*c->db, id, nodeIDs, scheduleWindow(now, p->IntervalSec), now); !s) {
    (void)c->db->UpdatePrepared("UPDATE tl_monitors SET status=0, updated_at=? WHERE id=?", {now, id});
    core::jsonMsg(w, 400, false, core::Tp("user_monitors", "error_probe_node_invalid"));
    return;
  }
  core::jsonPayload(w, true, Json{{"ref", monitor::MonitorRefFromID(id)}, {"redirect", monitor::MonitorUserPath(id)}});
}

void HandleAPIMonitorUpdate(Request& r, ResponseWriter& w) {
  auto owned = ownedOrAnswer(r, w);
  if (!owned) return;
  // These names refer into owned, which must outlive their use.
  auto& [c, m] = *owned;
  auto cfg = core::GetConfig();
  auto p = validPayloadOr400(r, w, cfg);
  if (!p) return;
  auto nodeIDs = resolveMonitorPayloadProbeNodes(*p);
  int64_t now = nowUnix();
  // Status and next_check_at are not part of this statement, so editing a paused monitor does not
  // resume it here.
  auto up = c.db->UpdatePrepared(
      "UPDATE tl_monitors SET name=?, url=?, method=?, interval_sec=?, timeout_sec=?, expected_status=?, "
      "follow_redirects=?, updated_at=? WHERE id=? AND user_id=?",
      {p->Name, p->URL, p->Method, p->IntervalSec, p->TimeoutSec, p->ExpectedStatus, p->FollowRedirects ? 1 : 0, now,
       m.ID, c.user.ID});
  if (!up) {
    core::jsonMsg(w, 500, false, core::T("error_db"));
    return;
  }
  // The window comes from the interval just submitted, not from the old one still held in m.
  if (auto s = monitor::SaveMonitorProbeNodes(*c.db, m.ID, nodeIDs, scheduleWindow(now, p->IntervalSec), now); !s) {
    core::jsonMsg(w, 400, false, core::Tp("user_monitors", "error_probe_node_invalid"));
    return;
  }
  core::jsonPayload(w, true, Json{{"ref", monitor::MonitorRefFromID(m.ID)}});
}

void HandleAPIMonitorPause(Request& r, ResponseWriter& w) {
  auto owned = ownedOrAnswer(r, w);
  if (!owned) return;
  auto& [c, m] = *owned;
  int64_t now = nowUnix();
  // Pausing is the default branch: status 2 and a next check a year ahead, held at
  // kMaxScheduleUnix once now is above 2,115,947,647. A monitor read as paused goes back to 1 and
  // is due at once. The same request therefore pauses and resumes, and the answer carries the new
  // status so the client knows which it was.
  int64_t status = 2;
  int64_t next = std::min(now + kPauseDelaySec, kMaxScheduleUnix);
  if (m.Status == 2) {
    status = 1;
    next = now;
  }
  // Only a live monitor is toggled: a delete that lands between the read and this update must
  // not be undone by it.
  auto up = c.db->UpdatePrepared(
      "UPDATE tl_monitors SET status=?, next_check_at=?, updated_at=? WHERE id=? AND status IN (1,2)",
      {status, next, now, m.ID});
  if (!up) {
    core::jsonMsg(w, 500, false, core::T("error_db"));
    return;
  }
  // A delete that got in first shows up as zero rows and is answered like a monitor that was
  // already gone.
  if (*up == 0) {
    core::jsonMsg(w, 404, false, core::T("error_not_found"));
    return;
  }
  core::jsonPayload(w, true, Json{{"status", status}});
}

void HandleAPIMonitorDelete(Request& r, ResponseWriter& w) {
  auto owned = ownedOrAnswer(r, w);
  if (!owned) return;
  auto& [c, m] = *owned;
  // The row is kept and only its status changes. Repeating the request gets a 404, because
  // ownedOrAnswer no longer finds the monitor.
  auto up = c.db->UpdatePrepared("UPDATE tl_monitors SET status=0, updated_at=? WHERE id=? AND user_id=?",
                                 {nowUnix(), m.ID, c.user.ID});
  if (!up) {
    core::jsonMsg(w, 500, false, core::T("error_db"));
    return;
  }
  core::jsonPayload(w, true, Json::object());
}

namespace {

// One check-log row of the log endpoint, read once from the query's row.
struct CheckLogRecord {
  std::string ProbeNodeID;
  int64_t StatusCode = 0;
  int64_t ResponseMs = 0;
  // Kept as the stored number, since the answer passes it on unchanged beside the labels derived
  // from it.
  int64_t IsUp = 0;
  std::string ErrorType;
  std::string ErrorMessage;
  int64_t CheckedAt = 0;

  // The names read here must match the columns HandleAPIMonitorLogs selects, without their "l."
  // prefix; a change to one list needs the same change in the other.
  static CheckLogRecord fromRow(const platform::db::Row& row) {
    using platform::db::toInt64;
    using platform::db::toString;
    CheckLogRecord l;
    l.ProbeNodeID = toString(row, "probe_node_id");
    l.StatusCode = toInt64(row, "status_code");
    l.ResponseMs = toInt64(row, "response_ms");
    l.IsUp = toInt64(row, "is_up");
    l.ErrorType = toString(row, "error_type");
    l.ErrorMessage = toString(row, "error_message");
    l.CheckedAt = toInt64(row, "checked_at");
    return l;
  }
};

}  // namespace

void HandleAPIMonitorLogs(Request& r, ResponseWriter& w) {
  auto owned = ownedOrAnswer(r, w);
  if (!owned) return;
  auto& [c, m] = *owned;
  const auto& q = r.query();
  // A page that is missing, not a number or below 1 reads as page 1 instead of an error, and the
  // answer reports the page really used.
  auto pageArg = parseDecimal(q.get("page"));
  int64_t page = pageArg && *pageArg >= 1 ? *pageArg : 1;
  auto limitArg = parseDecimal(q.get("limit"));
  int limit = limitArg && *limitArg >= 1 && *limitArg <= kLogsMaxLimit ? static_cast<int>(*limitArg) : kLogsMaxLimit;
  std::string node = platform::text::TrimSpace(q.get("probe_node_id"));

  monitor::CheckLogQuery lq;
  lq.MonitorID = m.ID;
  lq.ProbeNodeID = node;
  lq.Columns = "l.probe_node_id, l.status_code, l.response_ms, l.is_up, l.error_type, l.error_message, l.checked_at";
  // Page 3 with a limit of 50 starts at offset 100. The test for too large a page divides INT_MAX
  // by the limit, giving 42,949,672 for 50, so the product is computed only when it fits an int;
  // page 42,949,674 is the first to get INT_MAX.
  lq.Limit = limit;
  // A page beyond what an offset can reach reads as the farthest offset (no rows).
  lq.Offset = page - 1 > INT_MAX / limit ? INT_MAX : static_cast<int>((page - 1) * limit);
  // An empty list would read as "no checks yet".
  auto rows = monitor::QueryCheckLogs(*c.db, lq);
  if (!rows) {
    platform::log::printf("warn: monitor logs: {}", rows.error().message);
    core::jsonMsg(w, 500, false, core::T("error_db"));
    return;
  }
  Json logs = Json::array();
  for (const auto& row : *rows) {
    auto l = CheckLogRecord::fromRow(row);
    std::string nodeID = platform::text::TrimSpace(l.ProbeNodeID);
    // A row without a node is shown as "local", the same node id new monitors are inserted with.
    if (nodeID.empty()) nodeID = "local";
    // Only exactly 1 counts as up, here and in the statistics.
    bool up = l.IsUp == 1;
    logs.push_back(Json{
        {"checked_at", l.CheckedAt},
        {"checked_label", l.CheckedAt > 0 ? formatLocalTime(l.CheckedAt, "%Y-%m-%d %H:%M:%S") : "-"},
        {"error_label", monitor::ErrorTypeLabel(platform::text::TrimSpace(l.ErrorType))},
        {"error_message", l.ErrorMessage},
        {"error_type", l.ErrorType},
        {"is_up", l.IsUp},
        {"probe_node_id", nodeID},
        {"probe_node_name", probeNodeMeta(*c.db, nodeID)["probe_node_name"]},
        {"response_ms", l.ResponseMs},
        {"result_class", up ? "success" : "danger"},
        {"result_label", core::Tp("user_monitor_detail", up ? "result_up" : "result_down")},
        {"status_code", l.StatusCode},
    });
  }
  core::jsonPayload(w, true, Json{{"logs", std::move(logs)}, {"page", page}, {"probe_node_id", node}});
}

void HandleAPIMonitorStats(Request& r, ResponseWriter& w) {
  auto owned = ownedOrAnswer(r, w);
  if (!owned) return;
  auto& [c, m] = *owned;
  const auto& q = r.query();
  std::string range = q.get("range");
  // 7 days are 168 hours and 30 days are 720; any other text, including none, means the last 24
  // hours.
  int64_t hours = range == "7d" ? 168 : range == "30d" ? 720 : 24;
  std::string node = platform::text::TrimSpace(q.get("probe_node_id"));

  monitor::CheckLogQuery lq;
  lq.MonitorID = m.ID;
  lq.ProbeNodeID = node;
  lq.From = nowUnix() - hours * 3600;
  lq.Columns = "l.checked_at, l.response_ms, l.is_up";
  // ChartLabels keeps one local hour at a time and expects times in order; the charts also need
  // their points from oldest to newest.
  lq.Ascending = true;
  Json labels = Json::array(), responseMs = Json::array(), uptime = Json::array();
  int64_t n = 0, up = 0, sum = 0;
  // Uptime 0 % with no points would read as a site that never answered.
  auto rows = monitor::QueryCheckLogs(*c.db, lq);
  if (!rows) {
    platform::log::printf("warn: monitor stats: {}", rows.error().message);
    core::jsonMsg(w, 500, false, core::T("error_db"));
    return;
  }
  // A month of one-minute checks is 43,200 points: one pass over each row's three columns
  // (the list above) instead of three lookups, and labels worked out once per local hour.
  ChartLabels labelOf;
  // The reference to the underlying array is valid because the three values were created with
  // Json::array(). Reserving up front avoids repeated growth on long ranges.
  labels.get_ref<Json::array_t&>().reserve(rows->size());
  responseMs.get_ref<Json::array_t&>().reserve(rows->size());
  uptime.get_ref<Json::array_t&>().reserve(rows->size());
  for (const auto& row : *rows) {
    // Reset for each row, so a column that is absent counts as 0 or down instead of repeating the
    // previous check's value.
    int64_t checked = 0, ms = 0;
    bool isUp = false;
    for (const auto& [name, v] : row) {
      if (name == "checked_at") checked = platform::db::toInt64(v);
      else if (name == "response_ms") ms = platform::db::toInt64(v);
      else if (name == "is_up") isUp = platform::db::toInt64(v) == 1;
    }
    // The three arrays grow together, one entry per row, so the same index means the same check in
    // all of them.
    labels.push_back(labelOf.label(checked));
    responseMs.push_back(ms);
    // Each check is a full 100 or 0; averaging over time is left to uptime_pct.
    uptime.push_back(isUp ? 100.0 : 0.0);
    sum += ms;
    up += isUp ? 1 : 0;
    ++n;
  }
  // Three checks up out of four give 75.0. The average is a whole number, rounded down for
  // positive sums: 302 ms over 3 checks gives 100, and checks that were down are included. With no
  // checks both are 0 instead of a division by zero, and total_checks shows that there was nothing
  // to measure.
  core::jsonPayload(w, true,
                    Json{
                        {"uptime_pct", n ? static_cast<double>(up) * 100.0 / static_cast<double>(n) : 0.0},
                        {"avg_ms", n ? sum / n : 0},
                        {"labels", std::move(labels)},
                        {"response_ms", std::move(responseMs)},
                        {"uptime_series", std::move(uptime)},
                        {"total_checks", n},
                        {"probe_node_id", node},
                        {"range", range},
                    });
}

}  // namespace user
