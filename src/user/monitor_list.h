#pragma once
// The data side of a user's monitor list, shared by the monitor JSON API and the user pages:
// page and filter of the query, counting and listing ten to a page, the state summary, the
// page navigation, the quota and shortest interval, the display records of a monitor and its
// probe nodes, the add/edit form options and the list endpoint's payload. Nothing is written;
// database errors read as 0, an empty list or an empty summary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_types.h"
#include "monitor/monitor_assignments.h"
#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/view/value.h"
#include "user/monitor_record.h"

namespace user {

using platform::db::Database;
using platform::json::Json;

inline constexpr int64_t kMonitorPageSize = 10;
inline constexpr std::string_view kMonitorListPath = "/user/monitors";

// ---- query values
// First "page" value, trimmed, as a decimal integer; unreadable or below 1 gives 1.
int64_t monitorListPage(const platform::http::Request& r);
// First "filter" value, trimmed: exactly "up", "down" or "unknown", else "all".
std::string monitorListFilter(const platform::http::Request& r);
// The monitor id of the {id} path segment (a reference or a legacy numeric id), 0 when neither.
int64_t monitorIDFromRequest(const platform::http::Request& r);

// ---- queries
std::string monitorFilterSQL(std::string_view filter);
int64_t countUserMonitorsWithFilter(Database& db, int64_t userID, std::string_view filter);
int64_t countUserMonitors(Database& db, int64_t userID);

struct MonitorListPage {
  std::vector<MonitorRecord> rows;  // newest first
  int64_t total = 0;                // matching the filter
  int64_t page = 1;                 // effective page
};
MonitorListPage listUserMonitors(Database& db, int64_t userID, std::string_view filter, int64_t page);
// The same with the matching total already known.
MonitorListPage listUserMonitorsWithTotal(Database& db, int64_t userID, std::string_view filter, int64_t page,
                                          int64_t total);

struct MonitorSummary {
  int64_t total = 0, up = 0, down = 0, unknown = 0;
  // The number of monitors the filter matches.
  int64_t countFor(std::string_view filter) const;
  Json toJSON() const;
};
MonitorSummary monitorSummary(Database& db, int64_t userID);

// ---- quota and intervals (cfg: the merged configuration, nullopt when none is loaded)
int64_t siteMaxMonitors(const std::optional<core::Config>& cfg);
// The quota of a tl_users.max_monitors value (nullopt: no user row).
int64_t quotaFromStored(int64_t siteValue, std::optional<int64_t> stored);
int64_t userMaxMonitors(Database& db, int64_t userID);
int64_t userMaxMonitors(Database& db, int64_t userID, const std::optional<core::Config>& cfg);
int64_t monitorMinIntervalSec();
int64_t monitorMinIntervalSec(const std::optional<core::Config>& cfg);
std::vector<int64_t> IntervalChoices(int64_t minimum);

// ---- pagination
// Page numbers to show, -1 for a gap.
std::vector<int64_t> paginationPageSeq(int64_t current, int64_t totalPages);
platform::http::Values monitorListQuery(std::string_view filter);
platform::http::Values cloneQueryValues(const platform::http::Values& v);
// basePath alone, or basePath?<query with page=p when p > 1>.
std::string pageLink(std::string_view basePath, const platform::http::Values& base, int64_t page);
// null when totalPages < 2.
Json buildPageNav(std::string_view basePath, const platform::http::Values& base, int64_t current,
                  int64_t totalPages);
Json buildMonitorPagination(std::string_view basePath, std::string_view filter, int64_t page, int64_t total);

// ---- labels
std::string stateLabelI18n(int64_t state);
std::string probeNodeStateClass(int64_t state);
// unix in the server's local time through a strftime pattern; "-" when it cannot be converted.
std::string formatLocalTime(int64_t unix, const char* pattern);
// "2024-03-05 14:07" in local time; "-" below 1.
std::string formatCheckedMinute(int64_t unix);

// ---- probe nodes of monitors
// The node ids and assignment rows of one monitor, as the node records are built from.
struct MonitorNodes {
  std::vector<std::string> ids;
  std::vector<monitor::MonitorProbeAssignment> assignments;
};
// A node record without status fields (every id is the built-in node here).
Json probeNodeMeta(Database& db, std::string_view nodeID);
void mergeProbeNodeStatusFields(Json& node, int64_t state, int64_t statusCode, int64_t responseMs,
                                int64_t checkedAt);
// One monitor's nodes (two queries) / the nodes of many monitors (one query).
MonitorNodes loadMonitorNodes(Database& db, int64_t monitorID);
std::vector<MonitorNodes> loadMonitorNodesBatch(Database& db, const std::vector<MonitorRecord>& monitors);
// Adds probe_nodes, probe_node_ids, show_probe_detail and the first node's keys to out; row
// (may be null) supplies the status of a monitor with one node that has no check yet.
void applyProbeNodesToMonitorOut(Json& out, const MonitorNodes& nodes, const MonitorRecord* row);

// ---- records
// The page record: every column, then the node fields.
Json enrichMonitorRow(Database& db, const MonitorRecord& m);
// The API record; secret is the site item secret for the reference.
Json enrichMonitorForAPI(const MonitorRecord& m, const MonitorNodes& nodes, std::string_view secret);
Json enrichMonitorForAPI(Database& db, const MonitorRecord& m);
Json monitorFormOptions(Database& db);
Json monitorFormOptions(const std::optional<core::Config>& cfg);
Json userMonitorsAPIPayload(Database& db, int64_t userID, int64_t page, std::string_view filter);

// The reference of id under secret, "" when it cannot be encoded.
std::string monitorRefWithSecret(std::string_view secret, int64_t id);

// A JSON value as a template value (objects become maps).
platform::view::Value jsonToView(const Json& j);

}  // namespace user
