#pragma once
// Monitors and their probe-node assignments (tl_monitor_probe_nodes): choosing nodes for a
// monitor, the scheduler's due query, folding one node's check result into its assignment row
// and the aggregate of all nodes into the tl_monitors row.
//
// One row per (monitor_id, probe_node_id) is held by a unique key; an insert that meets it
// updates the existing row's region code instead of failing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"
#include "platform/result.h"

namespace monitor {

// One monitor's assignment to one probe node.
struct MonitorProbeAssignment {
  int64_t MonitorID = 0;
  std::string ProbeNodeID;
  std::string ProbeRegionCode;
  int64_t NextCheckAt = 0;
  int64_t LastCheckedAt = 0;
  int LastStatusCode = 0;
  int LastResponseMs = 0;
  int CurrentState = 0;  // 0 no result yet, 1 up, 2 down
  int64_t ConsecutiveFailures = 0;
  int DownAlertCount = 0;
  int64_t LastDownAlertAt = 0;
};

// Monitor states (tl_monitors.current_state and the assignment rows).
inline constexpr int kMonitorStateUnknown = 0;
inline constexpr int kMonitorStateUp = 1;
inline constexpr int kMonitorStateDown = 2;

// Longest tl_monitors.last_error.
inline constexpr size_t kMonitorLastErrorMax = 255;

MonitorProbeAssignment mapMonitorProbeAssignment(const platform::db::Row& row);

// Ids trimmed, blanks and duplicates dropped, sorted by bytes.
std::vector<std::string> normalizeProbeNodeIDList(const std::vector<std::string>& ids);
// The normalised list; ["local"] when nothing remains.
std::vector<std::string> ResolveMonitorProbeNodeSelection(const std::vector<std::string>& ids);
// The assignments a selection stands for; this edition knows only the local node.
platform::Result<std::vector<MonitorProbeAssignment>> ResolveMonitorProbeNodes(platform::db::Database& db,
                                                                                 const std::vector<std::string>& ids);

platform::Result<std::vector<std::string>> ListMonitorProbeNodeIDs(platform::db::Database& db, int64_t monitorID);
platform::Result<std::vector<MonitorProbeAssignment>> ListMonitorProbeAssignments(platform::db::Database& db,
                                                                                    int64_t monitorID);
// Replaces a monitor's assignments; nodes that stay chosen keep their schedule and state.
platform::Result<void> SaveMonitorProbeNodes(platform::db::Database& db, int64_t monitorID,
                                             const std::vector<std::string>& nodeIDs, int64_t intervalSec,
                                             int64_t now);
// Writes probe_node_id / probe_region_code of the monitor row from its assignments.
platform::Result<void> SyncMonitorProbeMeta(platform::db::Database& db, int64_t monitorID);

// What ApplyMonitorProbeNodeReport read before its update, and the state it wrote. The values
// stay meaningful when a later step failed; err holds that failure.
struct ProbeNodeReportOutcome {
  int PrevState = 0;
  int NewState = 0;
  int PrevDownAlertCount = 0;
  int64_t PrevLastDownAlertAt = 0;
  std::optional<platform::Error> err;
};
ProbeNodeReportOutcome ApplyMonitorProbeNodeReport(platform::db::Database& db, int64_t monitorID,
                                                   std::string_view nodeID, std::string_view regionCode,
                                                   int64_t intervalSec, bool up, int statusCode, int responseMs,
                                                   int64_t checkedAt);
// Folds every node of the monitor into its tl_monitors row.
platform::Result<void> SyncMonitorAggregateFromProbeNodes(platform::db::Database& db, int64_t monitorID,
                                                          int64_t checkedAt);
// Gives a monitor from before assignments its assignment row, copying its schedule and state.
platform::Result<void> EnsureMonitorProbeAssignmentsFromLegacy(platform::db::Database& db, int64_t monitorID);
// The scheduler's query: due monitors of active users for the node, longest overdue first, at
// most limit rows; each row holds tl_monitors.*, the owner's email, alert_email, alert_enabled,
// notify_on_recovery and node_next_check_at. For the local node, due legacy monitors (no
// assignment row) are first given their row, at most kLegacyAdoptionsPerCall per call, whatever
// else is due.
inline constexpr int64_t kLegacyAdoptionsPerCall = 50;
platform::Result<platform::db::Rows> ListDueMonitorRowsForProbeNode(platform::db::Database& db,
                                                                    std::string_view nodeID, int64_t now,
                                                                    int64_t limit);

// 0 when n <= 1 or the random source fails; else a uniform-ish value in [0, n).
int64_t randomInt63n(int64_t n);
// now plus a random part of the interval (300 when the interval is 0 or less).
int64_t StaggeredNextCheckAt(int64_t now, int64_t intervalSec);

}  // namespace monitor
