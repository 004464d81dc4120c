#pragma once
// The registry of probe nodes (tl_probe_nodes, read only) and the node labels of alerts.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/db.h"
#include "platform/result.h"

namespace monitor {

// The built-in node every check of this edition runs from.
inline constexpr std::string_view kLocalProbeNodeID = "local";
inline constexpr std::string_view kLocalProbeRegionCode = "default";
// tl_monitors.probe_node_id / probe_region_code of a monitor assigned to several nodes.
inline constexpr std::string_view kMultiProbeNodeID = "multi";

// One tl_probe_nodes row and the number of monitors assigned to it.
struct ProbeNodeRecord {
  std::string ID;
  std::string Name;
  std::string RegionCode;
  std::string RegionLabel;
  std::string BaseURL;
  bool Enabled = false;
  int MaxMonitors = 0;
  int64_t LastHeartbeatAt = 0;
  int64_t LastTaskAt = 0;
  std::string AgentVersion;
  int Status = 0;
  int64_t MonitorCount = 0;  // distinct active or paused monitors assigned to the node
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

ProbeNodeRecord mapProbeNodeRow(const platform::db::Row& row);
// Fails with "probe node not found" for every failure, also without a database.
platform::Result<ProbeNodeRecord> GetProbeNode(platform::db::Database* db, std::string_view nodeID);
// The node's name in alert messages ("主站" for the local node).
std::string ProbeNodeAlertLabel(platform::db::Database* db, std::string_view nodeID, std::string_view regionCode);

}  // namespace monitor
