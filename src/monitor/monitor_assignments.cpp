/*
 * Keeps one schedule and state row per monitor and probe node in tl_monitor_probe_nodes, and folds
 * those rows into the monitor's own tl_monitors row. Saving a selection creates or removes rows, a
 * probe report updates one of them, and both then refresh the monitor row, which therefore holds
 * derived values. The due query reads the node rows, so a monitor without any must first be given
 * one from its tl_monitors columns. Next check times are capped at the last second the columns can
 * store.
 */
#include "monitor/monitor_assignments.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "monitor/check_log_tables.h"
#include "monitor/probe_nodes.h"
#include "monitor/row_text.h"
#include "platform/crypto/crypto.h"

namespace monitor {

using platform::Result;
using platform::db::Args;
using platform::db::Database;
using platform::db::Row;
using platform::db::Rows;
using platform::db::toInt64;

namespace {

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Zero and negative intervals become 300 seconds, which also gives randomInt63n a usable range
// instead of a constant 0.
int64_t intervalOrDefault(int64_t intervalSec) { return intervalSec <= 0 ? 300 : intervalSec; }

// Check times are signed 32-bit columns. A time past their last second is stored as that second:
// an insert or update with it would be refused, and a row whose check result was never stored
// stays due on every tick, however long its interval.
constexpr int64_t kLastStorableUnix = 2147483647;

// Compares the delay with the room left before adding, so a huge delay cannot overflow the sum.
// With t = 2147483000 there are 647 seconds left: a delay of 900 returns 2147483647, a delay of 60
// returns 2147483060.
int64_t checkTimeAfter(int64_t t, int64_t delay) {
  return delay >= kLastStorableUnix - t ? kLastStorableUnix : t + delay;
}

// Sets only node and region. MonitorID, schedule and state keep their defaults, so callers that
// store the assignment supply the monitor id themselves.
MonitorProbeAssignment localAssignment() {
  MonitorProbeAssignment a;
  a.ProbeNodeID = kLocalProbeNodeID;
  a.ProbeRegionCode = kLocalProbeRegionCode;
  return a;
}

// Selected columns of the due query; the legacy variant takes the monitor's own next check.
constexpr std::string_view kDueColumns =
    "m.*, u.email, u.alert_email, u.alert_enabled, u.notify_on_recovery";

// Insert of an assignment row that meets the (monitor_id, probe_node_id) key keeps the row's
// schedule and state and only takes the region code.
constexpr std::string_view kOnDuplicateKeepState =
    " ON DUPLICATE KEY UPDATE probe_region_code = VALUES(probe_region_code)";

// Folds the node rows of a monitor into its tl_monitors row (nothing without rows).
Result<void> writeMonitorAggregate(Database& db, int64_t monitorID, const Rows& nodeRows);

// The inner joins drop monitors that are not at status 1 and those whose owner is not, even when
// their node row is due. The longest overdue rows come first, so a limit postpones the least late
// ones.
Result<Rows> dueAssignments(Database& db, const std::string& node, int64_t now, int64_t limit) {
  // m.* already brings a next_check_at, the monitor's aggregate, so the node row's own time needs
  // the separate alias that dueMonitorFromRow reads.
  return db.GetAllPrepared(
      std::string("SELECT ") + std::string(kDueColumns) +
          ", pn.next_check_at AS node_next_check_at FROM tl_monitor_probe_nodes pn "
          "INNER JOIN tl_monitors m ON m.id = pn.monitor_id "
          "INNER JOIN tl_users u ON u.id = m.user_id AND u.status = 1 "
          "WHERE m.status = 1 AND pn.probe_node_id = ? AND pn.next_check_at <= ? "
          "ORDER BY pn.next_check_at ASC LIMIT ?",
      {node, now, limit});
}

}  // namespace

// Columns are looked up by name, and a number missing from the SELECT reads as 0 without an error.
// A field added here must therefore also be added to the query in ListMonitorProbeAssignments.
MonitorProbeAssignment mapMonitorProbeAssignment(const Row& row) {
  MonitorProbeAssignment a;
  a.MonitorID = toInt64(row, "monitor_id");
  a.ProbeNodeID = trimmedColumn(row, "probe_node_id");
  a.ProbeRegionCode = trimmedColumn(row, "probe_region_code");
  a.NextCheckAt = toInt64(row, "next_check_at");
  a.LastCheckedAt = toInt64(row, "last_checked_at");
  a.LastStatusCode = static_cast<int>(toInt64(row, "last_status_code"));
  a.LastResponseMs = static_cast<int>(toInt64(row, "last_response_ms"));
  a.CurrentState = static_cast<int>(toInt64(row, "current_state"));
  a.ConsecutiveFailures = toInt64(row, "consecutive_failures");
  a.DownAlertCount = static_cast<int>(toInt64(row, "down_alert_count"));
  a.LastDownAlertAt = toInt64(row, "last_down_alert_at");
  return a;
}

// Trims before testing for blanks and duplicates, so ids differing only in outer spaces count as
// one: {" b", "a", "b", ""} gives {"a", "b"}. The result is sorted and may be empty.
std::vector<std::string> normalizeProbeNodeIDList(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id(trimSpace(raw));
    // The set stores its own copy of the id, which is why the string can still be moved into the
    // list afterwards.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Same normalization, but never empty: a blank selection means the local node. Unlike
// ResolveMonitorProbeNodes, it keeps remote ids.
std::vector<std::string> ResolveMonitorProbeNodeSelection(const std::vector<std::string>& ids) {
  auto out = normalizeProbeNodeIDList(ids);
  if (out.empty()) out.emplace_back(kLocalProbeNodeID);
  return out;
}

// Yields exactly one assignment, the local one, whatever ids come in. The list is free of
// duplicates, so the loop adds local at most once, and a selection of remote ids alone ends in the
// fallback after it. No database access happens, and no error is returned.
Result<std::vector<MonitorProbeAssignment>> ResolveMonitorProbeNodes(Database& /*db*/,
                                                                       const std::vector<std::string>& ids) {
  auto norm = normalizeProbeNodeIDList(ids);
  if (norm.empty()) norm.emplace_back(kLocalProbeNodeID);
  std::vector<MonitorProbeAssignment> out;
  for (const auto& id : norm) {
    // Remote nodes are never assigned in this edition.
    if (id == kLocalProbeNodeID) out.push_back(localAssignment());
  }
  if (out.empty()) out.push_back(localAssignment());
  return out;
}

// Answers from the node rows first and from the monitor's own column when there are none. A
// successful result holds at least one id, and only a failure of the first read is reported as an
// error.
Result<std::vector<std::string>> ListMonitorProbeNodeIDs(Database& db, int64_t monitorID) {
  auto rows = db.GetAllPrepared(
      "SELECT probe_node_id FROM tl_monitor_probe_nodes WHERE monitor_id = ? ORDER BY probe_node_id ASC",
      {monitorID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(trimmedColumn(r, "probe_node_id"));
  if (!ids.empty()) return ids;
  auto one = db.GetOnePrepared("SELECT probe_node_id FROM tl_monitors WHERE id = ? LIMIT 1", {monitorID});
  // A failed read, a missing monitor and a NULL column are treated alike: the monitor counts as
  // local.
  if (!one || one->isNull()) return std::vector<std::string>{std::string(kLocalProbeNodeID)};
  std::string id(trimSpace(platform::db::toString(*one)));
  // The multi marker only says that several rows existed; it names no node that could run a check,
  // so it is replaced by local.
  if (id.empty() || id == kMultiProbeNodeID) id = kLocalProbeNodeID;
  return std::vector<std::string>{id};
}

// Without node rows the answer is a default assignment that carries only node and region, with no
// schedule, state or monitor id. Such an entry is not stored here.
Result<std::vector<MonitorProbeAssignment>> ListMonitorProbeAssignments(Database& db, int64_t monitorID) {
  auto rows = db.GetAllPrepared(
      "SELECT monitor_id, probe_node_id, probe_region_code, next_check_at, last_checked_at, last_status_code, "
      "last_response_ms, current_state, consecutive_failures, down_alert_count, last_down_alert_at "
      "FROM tl_monitor_probe_nodes WHERE monitor_id = ? ORDER BY probe_node_id ASC",
      {monitorID});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) {
    std::vector<MonitorProbeAssignment> out;
    for (const auto& r : *rows) out.push_back(mapMonitorProbeAssignment(r));
    return out;
  }
  auto ids = ListMonitorProbeNodeIDs(db, monitorID);
  return ResolveMonitorProbeNodes(db, ids ? *ids : std::vector<std::string>{});
}

// Brings the stored rows in line with the resolved selection: rows outside it are deleted, missing
// ones inserted, and those already present left alone with their schedule and failure count. A
// changed interval thus does not move the next check of an existing row.
Result<void> SaveMonitorProbeNodes(Database& db, int64_t monitorID, const std::vector<std::string>& nodeIDs,
                                   int64_t intervalSec, int64_t now) {
  auto chosen = ResolveMonitorProbeNodes(db, nodeIDs);
  if (!chosen) return std::unexpected(chosen.error());
  std::set<std::string> existing;
  // If this read fails, the set stays empty: nothing is deleted, and an insert that meets an
  // existing row falls under the duplicate clause, which leaves its schedule and state intact.
  if (auto rows = db.GetAllPrepared("SELECT probe_node_id FROM tl_monitor_probe_nodes WHERE monitor_id = ?",
                                    {monitorID})) {
    for (const auto& r : *rows) existing.insert(trimmedColumn(r, "probe_node_id"));
  }
  std::set<std::string> keep;
  for (const auto& a : *chosen) keep.insert(a.ProbeNodeID);
  for (const auto& id : existing) {
    if (!keep.contains(id)) {
      (void)db.DeletePrepared("DELETE FROM tl_monitor_probe_nodes WHERE monitor_id = ? AND probe_node_id = ?",
                              {monitorID, id});
    }
  }
  for (const auto& a : *chosen) {
    if (existing.contains(a.ProbeNodeID)) continue;
    // The first check lands at a random second within one interval, so monitors saved together do
    // not all fall due at once. With an interval of 300 it is between now and now + 299.
    int64_t next = checkTimeAfter(now, randomInt63n(intervalOrDefault(intervalSec)));
    auto r = db.InsertPrepared(
        std::string("INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
                    "next_check_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)") +
            std::string(kOnDuplicateKeepState),
        {monitorID, a.ProbeNodeID, a.ProbeRegionCode, next, now, now});
    if (!r) return std::unexpected(r.error());
  }
  // Must come after the deletes and inserts, because it counts the rows that are left.
  return SyncMonitorProbeMeta(db, monitorID);
}

// Writes node and region of the monitor row from its current node rows: the single node's id, or
// the multi marker for two or more. Without rows, the list call falls back to the monitor's own
// column, so a plain id there is written back unchanged.
Result<void> SyncMonitorProbeMeta(Database& db, int64_t monitorID) {
  auto ids = ListMonitorProbeNodeIDs(db, monitorID);
  if (!ids) return std::unexpected(ids.error());
  std::string node, region;
  if (ids->size() >= 2) {
    node = kMultiProbeNodeID;
    region = kMultiProbeNodeID;
  } else {
    node = ids->empty() ? std::string(kLocalProbeNodeID) : ids->front();
    region = kLocalProbeRegionCode;
  }
  auto r = db.UpdatePrepared("UPDATE tl_monitors SET probe_node_id = ?, probe_region_code = ?, updated_at = ? WHERE id = ?",
                             {node, region, nowUnix(), monitorID});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Stores one probe result for a node and recomputes the monitor row. The outcome carries the state
// and alert counters from before this report, since the update may reset them. On a database
// error, err is set and the fields filled so far remain; statements already executed are not
// undone here.
ProbeNodeReportOutcome ApplyMonitorProbeNodeReport(Database& db, int64_t monitorID, std::string_view nodeID,
                                                   std::string_view regionCode, int64_t intervalSec, bool up,
                                                   int statusCode, int responseMs, int64_t checkedAt) {
  ProbeNodeReportOutcome out;
  if (checkedAt <= 0) checkedAt = nowUnix();
  const std::string node(nodeID);
  const std::string region(regionCode);
  int64_t prevFailures = 0;
  // Every node row of the monitor in one read: this node's previous values, and the rows the
  // monitor aggregate is computed from afterwards (without reading them a second time). The
  // node is matched by the database, as a WHERE on it would.
  auto all = db.GetAllPrepared(
      "SELECT probe_node_id, probe_region_code, next_check_at, last_checked_at, last_status_code, last_response_ms, "
      "current_state, consecutive_failures, down_alert_count, last_down_alert_at, (probe_node_id = ?) AS is_self "
      "FROM tl_monitor_probe_nodes WHERE monitor_id = ?",
      {node, monitorID});
  // Points into *all, so that list must not gain or lose rows until the aggregate has been
  // written.
  Row* self = nullptr;
  if (all) {
    for (auto& r : *all) {
      if (toInt64(r, "is_self") == 1) {
        self = &r;
        break;
      }
    }
  }
  if (self != nullptr) {
    out.PrevState = static_cast<int>(toInt64(*self, "current_state"));
    prevFailures = toInt64(*self, "consecutive_failures");
    out.PrevDownAlertCount = static_cast<int>(toInt64(*self, "down_alert_count"));
    out.PrevLastDownAlertAt = toInt64(*self, "last_down_alert_at");
  } else {
    // A node reporting for the first time gets its row here, with schedule only; the update below
    // then fills in state and result, so both paths share one statement.
    auto ins = db.InsertPrepared(
        std::string("INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)") +
            std::string(kOnDuplicateKeepState),
        {monitorID, node, region, checkTimeAfter(checkedAt, intervalSec), checkedAt, checkedAt});
    if (!ins) {
      out.err = ins.error();
      return out;
    }
  }
  out.NewState = up ? kMonitorStateUp : kMonitorStateDown;
  // Counts failures in a row: after 2 earlier ones, a further failure stores 3, and one success
  // sets it back to 0.
  const int64_t failures = up ? int64_t{0} : prevFailures + 1;
  // An up result clears the alert counters, while a down result writes back the values read above.
  // Sending an alert is not counted here.
  auto upd = db.UpdatePrepared(
      "UPDATE tl_monitor_probe_nodes SET current_state = ?, last_status_code = ?, last_response_ms = ?, "
      "last_checked_at = ?, next_check_at = ?, consecutive_failures = ?, updated_at = ?, probe_region_code = ?, "
      "down_alert_count = ?, last_down_alert_at = ? WHERE monitor_id = ? AND probe_node_id = ?",
      {out.NewState, statusCode, responseMs, checkedAt, checkTimeAfter(checkedAt, intervalSec), failures, checkedAt,
       region, up ? 0 : out.PrevDownAlertCount, up ? int64_t{0} : out.PrevLastDownAlertAt, monitorID, node});
  if (!upd) {
    out.err = upd.error();
    return out;
  }
  Result<void> agg;
  // Copies the stored values into the row already read, so that the aggregate sees this report
  // rather than the previous state. Whatever column writeMonitorAggregate reads and the update
  // changes has to be set here too. A newly inserted row is not in the list, hence the fresh read
  // in the other branch.
  if (self != nullptr) {
    (*self)["current_state"] = int64_t{out.NewState};
    (*self)["last_status_code"] = int64_t{statusCode};
    (*self)["last_response_ms"] = int64_t{responseMs};
    (*self)["last_checked_at"] = checkedAt;
    (*self)["next_check_at"] = checkTimeAfter(checkedAt, intervalSec);
    (*self)["consecutive_failures"] = failures;
    agg = writeMonitorAggregate(db, monitorID, *all);
  } else {
    agg = SyncMonitorAggregateFromProbeNodes(db, monitorID, checkedAt);
  }
  if (!agg) out.err = agg.error();
  return out;
}

// Reads the rows afresh and folds them; a monitor without node rows keeps its tl_monitors row as
// it is.
Result<void> SyncMonitorAggregateFromProbeNodes(Database& db, int64_t monitorID, int64_t /*checkedAt*/) {
  auto rows = db.GetAllPrepared(
      "SELECT probe_node_id, probe_region_code, next_check_at, last_checked_at, last_status_code, last_response_ms, "
      "current_state, consecutive_failures FROM tl_monitor_probe_nodes WHERE monitor_id = ?",
      {monitorID});
  if (!rows) return std::unexpected(rows.error());
  return writeMonitorAggregate(db, monitorID, *rows);
}

namespace {

// Status code and response time come from the most recently checked node, the next check is the
// earliest one, and the failure count is the highest. For example, nodes with 0 and 4 failures
// give 4.
Result<void> writeMonitorAggregate(Database& db, int64_t monitorID, const Rows& nodeRows) {
  const Rows* rows = &nodeRows;
  if (rows->empty()) return {};

  int64_t newestAt = 0, nextCheck = 0, maxFailures = 0;
  int64_t lastStatus = 0, lastResponse = 0;
  std::string newestNode;
  bool anyDown = false, anyUp = false;
  for (const auto& r : *rows) {
    int64_t checked = toInt64(r, "last_checked_at");
    // Strictly greater: a node never checked, with time 0, supplies no result, and of two nodes
    // checked in the same second the first row wins.
    if (checked > newestAt) {
      newestAt = checked;
      lastStatus = toInt64(r, "last_status_code");
      lastResponse = toInt64(r, "last_response_ms");
      newestNode = trimmedColumn(r, "probe_node_id");
    }
    int64_t next = toInt64(r, "next_check_at");
    // Zero means no time is set and never replaces a real one: 500, 0, 300 gives 300. Only when no
    // row has a time does the result stay 0.
    if (nextCheck == 0 || (next > 0 && next < nextCheck)) nextCheck = next;
    maxFailures = std::max(maxFailures, toInt64(r, "consecutive_failures"));
    int64_t state = toInt64(r, "current_state");
    anyDown = anyDown || state == kMonitorStateDown;
    anyUp = anyUp || state == kMonitorStateUp;
  }
  // One down node makes the whole monitor down, however many are up. Up needs at least one up node
  // and none down; otherwise the state is unknown.
  int state = anyDown ? kMonitorStateDown : anyUp ? kMonitorStateUp : kMonitorStateUnknown;
  std::string lastError = state == kMonitorStateDown ? cutUTF8(newestNode, kMonitorLastErrorMax) : std::string();

  // The node meta of SyncMonitorProbeMeta, taken from the rows already read: one statement instead
  // of a second read and a second update on every check.
  std::string metaNode, metaRegion = std::string(kLocalProbeRegionCode);
  if (rows->size() >= 2) {
    metaNode = metaRegion = kMultiProbeNodeID;
  } else {
    metaNode = trimmedColumn(rows->front(), "probe_node_id");
  }

  std::string sql =
      "UPDATE tl_monitors SET current_state = ?, last_status_code = ?, last_response_ms = ?, last_error = ?, "
      "last_checked_at = ?, next_check_at = ?, consecutive_failures = ?, probe_node_id = ?, probe_region_code = ?, "
      "updated_at = ?";
  // The monitor's alert counters are cleared only when the combined state is up, so they survive
  // while some node is still down or nothing is known yet.
  if (state == kMonitorStateUp) sql += ", down_alert_count = 0, last_down_alert_at = 0";
  sql += " WHERE id = ?";
  auto upd = db.UpdatePrepared(sql, {state, lastStatus, lastResponse, lastError, newestAt, nextCheck, maxFailures,
                                     metaNode, metaRegion, nowUnix(), monitorID});
  if (!upd) return std::unexpected(upd.error());
  return {};
}

}  // namespace

// Gives a monitor without node rows its first one, carrying over schedule, state and failure count
// from tl_monitors. It can be called repeatedly: existing rows end it early, and a row inserted in
// between keeps its state through the duplicate clause. A monitor that is missing or has another
// status is skipped without an error.
Result<void> EnsureMonitorProbeAssignmentsFromLegacy(Database& db, int64_t monitorID) {
  auto n = db.GetOnePrepared("SELECT COUNT(*) FROM tl_monitor_probe_nodes WHERE monitor_id = ?", {monitorID});
  if (!n) return std::unexpected(n.error());
  if (platform::db::schemaCount(*n) > 0) return {};
  auto row = db.GetRowPrepared(
      "SELECT probe_node_id, probe_region_code, next_check_at, last_checked_at, last_status_code, last_response_ms, "
      "current_state, consecutive_failures, created_at FROM tl_monitors WHERE id = ? AND status IN (1, 2)",
      {monitorID});
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const Row& m = **row;
  std::string node = trimmedColumn(m, "probe_node_id");
  // A node row must name a real node, so an empty id or the multi marker becomes local; the region
  // is handled the same way.
  if (node.empty() || node == kMultiProbeNodeID) node = kLocalProbeNodeID;
  std::string region = trimmedColumn(m, "probe_region_code");
  if (region.empty() || region == kMultiProbeNodeID) region = kLocalProbeRegionCode;
  const int64_t now = nowUnix();
  int64_t next = toInt64(m, "next_check_at");
  // A monitor that was never scheduled becomes due at once.
  if (next <= 0) next = now;
  int64_t created = toInt64(m, "created_at");
  if (created <= 0) created = now;
  auto ins = db.InsertPrepared(
      std::string("INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, "
                  "last_checked_at, last_status_code, last_response_ms, current_state, consecutive_failures, "
                  "down_alert_count, last_down_alert_at, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)") +
          std::string(kOnDuplicateKeepState),
      {monitorID, node, region, next, toInt64(m, "last_checked_at"), toInt64(m, "last_status_code"),
       toInt64(m, "last_response_ms"), toInt64(m, "current_state"), toInt64(m, "consecutive_failures"), created, now});
  if (!ins) return std::unexpected(ins.error());
  return {};
}

// A blank node id means local. Adoption runs before the due query, so a monitor adopted here can
// already be returned by the same call. Other nodes skip adoption, as legacy monitors belong to
// the local one.
Result<Rows> ListDueMonitorRowsForProbeNode(Database& db, std::string_view nodeID, int64_t now, int64_t limit) {
  std::string node(trimSpace(nodeID));
  if (node.empty()) node = kLocalProbeNodeID;
  if (node == kLocalProbeNodeID) {
    // Legacy monitors are adopted on every call, not only when nothing else is due: on a busy
    // site they would otherwise never get an assignment and never be checked. A bounded number
    // per call keeps the tick short when an old install brings many of them.
    auto legacy = db.GetAllPrepared(
        "SELECT m.id FROM tl_monitors m INNER JOIN tl_users u ON u.id = m.user_id AND u.status = 1 "
        "WHERE m.status = 1 AND m.next_check_at <= ? AND (m.probe_node_id = '' OR m.probe_node_id = 'local') "
        "AND NOT EXISTS (SELECT 1 FROM tl_monitor_probe_nodes pn WHERE pn.monitor_id = m.id) "
        "ORDER BY m.next_check_at ASC LIMIT ?",
        {now, std::clamp<int64_t>(limit, 1, kLegacyAdoptionsPerCall)});
    if (!legacy) return std::unexpected(legacy.error());
    // A failed adoption does not stop the tick. The monitor still has no node row, so the next
    // call selects it again.
    for (const auto& r : *legacy) (void)EnsureMonitorProbeAssignmentsFromLegacy(db, toInt64(r, "id"));
  }
  return dueAssignments(db, node, now, limit);
}

// Returns a value from 0 to n - 1, and 0 when n is at most 1 or no random bytes are available;
// callers then schedule the check immediately.
int64_t randomInt63n(int64_t n) {
  if (n <= 1) return 0;
  unsigned char b[8];
  if (!platform::crypto::fillRandom(b, sizeof b)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  // The remainder is taken unsigned, so it cannot be negative, and being below n it fits the
  // signed result: v = 1000 with n = 300 gives 100.
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

// Spreads checks over one interval starting at now: with now = 1000 and an interval of 0, which
// counts as 300, the result lies between 1000 and 1299.
int64_t StaggeredNextCheckAt(int64_t now, int64_t intervalSec) {
  return checkTimeAfter(now, randomInt63n(intervalOrDefault(intervalSec)));
}

}  // namespace monitor
