/*
 * Reads one probe node with its monitor count from the database and turns node ids into the labels
 * shown in alerts. GetProbeNode hands the row it finds to mapProbeNodeRow. ProbeNodeAlertLabel
 * builds on GetProbeNode and falls back to the region or the id, so it gives a label even when the
 * lookup fails.
 */
#include "monitor/probe_nodes.h"

#include "monitor/row_text.h"

namespace monitor {

using platform::db::toInt64;

ProbeNodeRecord mapProbeNodeRow(const platform::db::Row& row) {
  ProbeNodeRecord r;
  r.ID = trimmedColumn(row, "id");
  r.Name = trimmedColumn(row, "name");
  r.RegionCode = trimmedColumn(row, "region_code");
  r.RegionLabel = trimmedColumn(row, "region_label");
  r.BaseURL = trimmedColumn(row, "base_url");
  // Only the stored value 1 enables a node; any other number reads as disabled.
  r.Enabled = toInt64(row, "enabled") == 1;
  r.MaxMonitors = static_cast<int>(toInt64(row, "max_monitors"));
  r.LastHeartbeatAt = toInt64(row, "last_heartbeat_at");
  r.LastTaskAt = toInt64(row, "last_task_at");
  r.AgentVersion = trimmedColumn(row, "agent_version");
  r.Status = static_cast<int>(toInt64(row, "status"));
  r.MonitorCount = toInt64(row, "monitor_count");
  r.CreatedAt = toInt64(row, "created_at");
  r.UpdatedAt = toInt64(row, "updated_at");
  return r;
}

platform::Result<ProbeNodeRecord> GetProbeNode(platform::db::Database* db, std::string_view nodeID) {
  if (db == nullptr) return platform::fail("probe node not found");
  // The count is a subquery, so a node without assigned monitors still gives a row, with a count
  // of 0.
  auto row = db->GetRowPrepared(
      "SELECT n.*, (SELECT COUNT(DISTINCT a.monitor_id) FROM tl_monitor_probe_nodes a "
      "INNER JOIN tl_monitors m ON m.id = a.monitor_id AND m.status IN (1, 2) "
      "WHERE a.probe_node_id = n.id) AS monitor_count FROM tl_probe_nodes n WHERE n.id = ?",
      {std::string(trimSpace(nodeID))});
  // A failed query and an absent row end in the same error.
  if (!row || !*row) return platform::fail("probe node not found");
  return mapProbeNodeRow(**row);
}

std::string ProbeNodeAlertLabel(platform::db::Database* db, std::string_view nodeID, std::string_view regionCode) {
  std::string_view id = trimSpace(nodeID);
  if (id.empty() || id == kLocalProbeNodeID) return "主站";
  if (db != nullptr) {
    if (auto node = GetProbeNode(db, id)) {
      if (!node->RegionLabel.empty()) return node->RegionLabel;
      if (!node->Name.empty()) return node->Name;
    }
  }
  std::string_view region = trimSpace(regionCode);
  // "default" and "multi" name no real region, so the id is the more useful label.
  if (region.empty() || region == kLocalProbeRegionCode || region == kMultiProbeNodeID) return std::string(id);
  return std::string(region);
}

}  // namespace monitor
