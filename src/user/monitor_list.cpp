/*
 * Turns a user's monitor rows and their probe node rows into JSON records, and works out what
 * surrounds them: filter, page, links, quota, intervals and form options. In
 * userMonitorsAPIPayload one grouped count gives the summary, the filter's count from it bounds
 * the page, the rows of that page are read, their nodes are loaded in one batch, and each row
 * becomes a record. MonitorNodes carries the node data from the loaders to
 * applyProbeNodesToMonitorOut, so rendering a record needs no query. State codes mean the same in
 * all of these steps: 1 is up, 2 is down, any other number is unknown.
 */
#include "user/monitor_list.h"

#include <ctime>

#include <fmt/format.h>

#include "core/config.h"
#include "core/edition.h"
#include "core/i18n.h"
#include "monitor/labels.h"
#include "monitor/monitor_ref.h"
#include "platform/text/text.h"
#include "user/numbers.h"

namespace user {

using platform::db::Args;
using platform::db::toInt64;
using platform::db::toString;

namespace {

// Stands in for an empty or missing node id. Built-in node records carry it too, and assignment
// rows are matched against it, so both sides must use this one constant.
constexpr std::string_view kLocalNode = "local";

std::string firstQueryValue(const platform::http::Request& r, std::string_view key) { return r.query().get(key); }

}  // namespace

std::string formatLocalTime(int64_t unix, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so requests running at the same time do not share a
  // result buffer as they would with localtime.
  if (!localtime_r(&t, &tm)) return "-";
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified. Building
  // the string from n gives an empty string in that case instead of reading buf.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// ---- query values

int64_t monitorListPage(const platform::http::Request& r) {
  // The string from firstQueryValue is a temporary that lives until the end of this statement.
  // Keeping the trimmed view in a variable of its own would leave it dangling.
  auto v = parseDecimal(platform::text::TrimSpaceView(firstQueryValue(r, "page")));
  // There is no upper bound here because the total is not known yet; listUserMonitorsWithTotal
  // lowers a page that is too high.
  return v && *v >= 1 ? *v : 1;
}

std::string monitorListFilter(const platform::http::Request& r) {
  std::string f = platform::text::TrimSpace(firstQueryValue(r, "filter"));
  // The comparison is case-sensitive, so "Up" gives "all". Callers can put the result into links
  // and JSON knowing it is one of four fixed words.
  if (f == "up" || f == "down" || f == "unknown") return f;
  return "all";
}

int64_t monitorIDFromRequest(const platform::http::Request& r) {
  // Only the id is kept. A caller that must tell a legacy id from a reference has to parse the
  // segment itself, as the page handlers do.
  return monitor::ParseMonitorPathSegment(r.pathValue("id")).id;
}

// ---- queries

std::string monitorFilterSQL(std::string_view filter) {
  // Each fragment is a constant, so the filter text itself never enters the SQL. It begins with
  // AND and must therefore follow an existing WHERE condition; "all", "" and unrecognised text add
  // no condition.
  if (filter == "up") return " AND current_state = 1";
  if (filter == "down") return " AND current_state = 2";
  if (filter == "unknown") return " AND current_state NOT IN (1, 2)";
  return "";
}

// The status condition must stay the same here, in the list query and in monitorSummary, or totals
// and page counts stop matching the rows listed.
int64_t countUserMonitorsWithFilter(Database& db, int64_t userID, std::string_view filter) {
  auto v = db.GetOnePrepared("SELECT COUNT(*) FROM tl_monitors WHERE user_id=? AND status IN (1,2)" +
                                 monitorFilterSQL(filter),
                             {userID});
  return v ? toInt64(*v) : 0;
}

int64_t countUserMonitors(Database& db, int64_t userID) { return countUserMonitorsWithFilter(db, userID, ""); }

MonitorListPage listUserMonitors(Database& db, int64_t userID, std::string_view filter, int64_t page) {
  return listUserMonitorsWithTotal(db, userID, filter, page, countUserMonitorsWithFilter(db, userID, filter));
}

// The query orders twice: the inner ORDER BY decides which ids fall on the page, and the outer one
// is needed because a join does not keep the order of its derived table.
MonitorListPage listUserMonitorsWithTotal(Database& db, int64_t userID, std::string_view filter, int64_t page,
                                          int64_t total) {
  MonitorListPage out;
  out.total = total;
  // Rounds up: 21 monitors give (21 + 9) / 10 = 3 pages, 20 give 29 / 10 = 2.
  int64_t totalPages = out.total >= 1 ? (out.total + kMonitorPageSize - 1) / kMonitorPageSize : 0;
  if (page < 1) page = 1;
  // With 3 pages, page 9 becomes 3. With no matches there is no last page to fall back to, so the
  // requested page stays as it is and can be very large.
  if (totalPages > 0 && totalPages < page) page = totalPages;
  out.page = page;
  // A page past any offset the server could skip to holds nothing anyway.
  int64_t offset = page - 1 > INT64_MAX / kMonitorPageSize ? INT64_MAX : (page - 1) * kMonitorPageSize;
  // The page's ids come from the (user_id, status, current_state) index alone; only the ten rows
  // of the page are read in full, instead of sorting every row of the user up to the offset.
  auto rows = db.GetAllPrepared(
      "SELECT m.* FROM tl_monitors m JOIN (SELECT id FROM tl_monitors WHERE user_id=? AND status IN (1,2)" +
          monitorFilterSQL(filter) + " ORDER BY id DESC LIMIT ? OFFSET ?) p ON p.id = m.id ORDER BY m.id DESC",
      {userID, kMonitorPageSize, offset});
  // A failed read leaves rows empty while total and page keep their values, so the navigation can
  // still be built.
  if (rows) {
    out.rows.reserve(rows->size());
    for (const auto& row : *rows) out.rows.push_back(monitorRecordFromRow(row));
  }
  return out;
}

// Must agree with monitorFilterSQL case by case, since callers use this count as the total of the
// filtered list. Unrecognised text gives the full total there and here.
int64_t MonitorSummary::countFor(std::string_view filter) const {
  if (filter == "up") return up;
  if (filter == "down") return down;
  if (filter == "unknown") return unknown;
  return total;
}

Json MonitorSummary::toJSON() const {
  return Json{{"total", total}, {"up", up}, {"down", down}, {"unknown", unknown}};
}

MonitorSummary monitorSummary(Database& db, int64_t userID) {
  MonitorSummary s;
  auto rows = db.GetAllPrepared(
      "SELECT current_state, COUNT(*) AS c FROM tl_monitors WHERE user_id=? AND status IN (1,2) GROUP BY "
      "current_state",
      {userID});
  if (!rows) return s;
  for (const auto& row : *rows) {
    int64_t c = toInt64(row, "c");
    s.total += c;
    // States 1 and 2 form one group each and can be assigned, but several other states may occur,
    // so they are added up. Groups 1:7, 2:1, 0:2 and 3:1 give up 7, down 1, unknown 3 and total
    // 11.
    switch (toInt64(row, "current_state")) {
      case 1: s.up = c; break;
      case 2: s.down = c; break;
      default: s.unknown += c; break;
    }
  }
  return s;
}

// ---- quota and intervals

int64_t siteMaxMonitors(const std::optional<core::Config>& cfg) {
  // Without a configuration the quota is a fixed 10, which does not pass through CapMaxMonitors.
  if (!cfg) return 10;
  return core::CapMaxMonitors(cfg->monitor.EffectiveDefaults().max_monitors_per_user);
}

int64_t quotaFromStored(int64_t siteValue, std::optional<int64_t> stored) {
  // A missing, zero or negative value means the user has no quota of their own. A positive one
  // replaces the site value, whether higher or lower, and is capped separately; siteValue is
  // returned as given because siteMaxMonitors has already capped it.
  if (!stored || *stored <= 0) return siteValue;
  return core::CapMaxMonitors(*stored);
}

int64_t userMaxMonitors(Database& db, int64_t userID, const std::optional<core::Config>& cfg) {
  int64_t site = siteMaxMonitors(cfg);
  auto row = db.GetRowPrepared("SELECT max_monitors FROM tl_users WHERE id=?", {userID});
  // Two levels are tested: the outer one is empty when the query failed, the inner one when the
  // user has no row. Both fall back to the site quota.
  if (!row || !*row) return site;
  return quotaFromStored(site, toInt64(**row, "max_monitors"));
}

int64_t userMaxMonitors(Database& db, int64_t userID) { return userMaxMonitors(db, userID, core::GetConfig()); }

int64_t monitorMinIntervalSec(const std::optional<core::Config>& cfg) {
  if (!cfg) return 300;
  return core::EffectiveMinIntervalSec(cfg->monitor.EffectiveDefaults().min_interval_sec);
}

int64_t monitorMinIntervalSec() { return monitorMinIntervalSec(core::GetConfig()); }

std::vector<int64_t> IntervalChoices(int64_t minimum) {
  // A minimum of 0 or less is not a usable interval, so the shortest standard choice, 60 seconds,
  // takes its place.
  if (minimum < 1) minimum = 60;
  std::vector<int64_t> out;
  for (int64_t s : {60, 300, 600, 900, 1800, 3600})
    if (s >= minimum) out.push_back(s);
  // Keeps the list from being empty: 7200 exceeds every standard choice and gives just {7200}. A
  // minimum between two choices is not offered itself, so 400 gives 600, 900, 1800 and 3600.
  if (out.empty()) out.push_back(minimum);
  return out;
}

// ---- pagination

std::vector<int64_t> paginationPageSeq(int64_t current, int64_t totalPages) {
  std::vector<int64_t> out;
  if (totalPages < 1) return out;
  // Up to ten pages are listed in full. Beyond that, the first page, the last page and those
  // within five of the current one are kept, and the holes between them are filled in afterwards.
  if (totalPages <= 10) {
    for (int64_t p = 1; p <= totalPages; ++p) out.push_back(p);
    return out;
  }
  // Only the window around the current page is walked, so a huge page count costs nothing.
  std::vector<int64_t> taken{1};
  // The bounds stop at the integer limits, because current - 5 or current + 5 could otherwise
  // overflow, which is undefined for signed integers.
  int64_t lo = current > INT64_MIN + 5 ? current - 5 : INT64_MIN;
  int64_t hi = current < INT64_MAX - 5 ? current + 5 : INT64_MAX;
  // The window is held within 2 and totalPages - 1, since pages 1 and totalPages are added
  // separately and would otherwise appear twice.
  for (int64_t p = std::max<int64_t>(lo, 2); p <= std::min(hi, totalPages - 1); ++p) taken.push_back(p);
  taken.push_back(totalPages);
  int64_t prev = 0;
  for (int64_t p : taken) {
    if (prev > 0) {
      // A hole of one page is filled with that page; a wider one becomes a single -1. Page 8 of 40
      // keeps 1, 3 to 13 and 40, which yields 1, 2, 3 to 13, -1, 40.
      if (p - prev == 2)
        out.push_back(prev + 1);
      else if (p - prev > 2)
        out.push_back(-1);
    }
    out.push_back(p);
    prev = p;
  }
  return out;
}

platform::http::Values monitorListQuery(std::string_view filter) {
  platform::http::Values v;
  // The default filter is left out, so "all" and no filter lead to the same address.
  if (!filter.empty() && filter != "all") v.set("filter", std::string(filter));
  return v;
}

platform::http::Values cloneQueryValues(const platform::http::Values& v) { return v; }

std::string pageLink(std::string_view basePath, const platform::http::Values& base, int64_t page) {
  auto q = cloneQueryValues(base);
  // Drops any page already in base, so the link carries only the one set here. Page 1 is left out
  // altogether, which gives the first page a single address.
  q.del("page");
  if (page > 1) q.add("page", std::to_string(page));
  std::string enc = q.encode();
  if (enc.empty()) return std::string(basePath);
  return std::string(basePath) + "?" + enc;
}

Json buildPageNav(std::string_view basePath, const platform::http::Values& base, int64_t current,
                  int64_t totalPages) {
  if (totalPages < 2) return nullptr;
  Json nav = Json::array();
  for (int64_t p : paginationPageSeq(current, totalPages)) {
    // Page numbers start at 1, so -1 cannot be mistaken for one.
    if (p == -1) {
      nav.push_back(Json{{"gap", true}});
      continue;
    }
    nav.push_back(Json{{"gap", false}, {"page", p}, {"url", pageLink(basePath, base, p)}, {"current", p == current}});
  }
  return nav;
}

Json buildMonitorPagination(std::string_view basePath, std::string_view filter, int64_t page, int64_t total) {
  // Must round the way listUserMonitorsWithTotal does. The page passed in should be the effective
  // one from that function, or the links could point past the end.
  int64_t totalPages = total > 0 ? (total + kMonitorPageSize - 1) / kMonitorPageSize : 0;
  bool hasPrev = page > 1;
  bool hasNext = totalPages > 0 && page < totalPages;
  auto base = monitorListQuery(filter);
  // PrevPage and NextPage are plain arithmetic, so PrevPage is 0 on page 1; HasPrev and HasNext
  // tell whether to follow them. The INT64_MAX test matters when total is 0, because the page is
  // then not lowered and adding 1 could overflow.
  return Json{
      {"Page", page},
      {"PageSize", kMonitorPageSize},
      {"Total", total},
      {"TotalPages", totalPages},
      {"HasPrev", hasPrev},
      {"HasNext", hasNext},
      {"PrevPage", page - 1},
      {"NextPage", page == INT64_MAX ? page : page + 1},
      {"URLPrev", hasPrev ? pageLink(basePath, base, page - 1) : ""},
      {"URLNext", hasNext ? pageLink(basePath, base, page + 1) : ""},
      {"PageNav", buildPageNav(basePath, base, page, totalPages)},
      {"Filter", std::string(filter)},
  };
}

// ---- labels

std::string stateLabelI18n(int64_t state) {
  if (state == 1) return core::T("stat_up");
  if (state == 2) return core::T("stat_down");
  return core::T("stat_unknown");
}

std::string probeNodeStateClass(int64_t state) {
  if (state == 1) return "up";
  if (state == 2) return "down";
  return "unknown";
}

std::string formatCheckedMinute(int64_t unix) {
  // A time of 0 stands for a monitor without a check, and would otherwise be shown as a date in
  // 1970.
  if (unix < 1) return "-";
  return formatLocalTime(unix, "%Y-%m-%d %H:%M");
}

// ---- probe nodes

namespace {

// This edition checks from the built-in node only; every id is described as that node.
Json builtinNodeRecord() {
  return Json{
      {"probe_node_id", std::string(kLocalNode)},
      {"probe_node_name", core::Tp("user_monitors", "probe_node_local_name")},
      {"probe_node_kind", "builtin"},
      {"probe_node_online", true},
      {"probe_node_badge", "primary"},
      {"show_probe_badge", false},
  };
}

}  // namespace

Json probeNodeMeta(Database&, std::string_view) { return builtinNodeRecord(); }

void mergeProbeNodeStatusFields(Json& node, int64_t state, int64_t statusCode, int64_t responseMs,
                                int64_t checkedAt) {
  node["node_state"] = state;
  node["node_state_class"] = probeNodeStateClass(state);
  node["node_state_label"] = stateLabelI18n(state);
  node["node_state_badge"] = monitor::StateBadgeClass(state);
  node["last_status_code"] = statusCode;
  node["last_response_ms"] = responseMs;
  node["last_checked_at"] = checkedAt;
  node["last_checked_label"] = formatCheckedMinute(checkedAt);
}

namespace {

// The node id a monitor without assignment rows stands for.
std::string legacyNodeID(const MonitorRecord& m) {
  std::string id = platform::text::TrimSpace(m.ProbeNodeID);
  // "multi" is a marker in the column rather than a node id, so it is treated like an empty one.
  if (id.empty() || id == "multi") return std::string(kLocalNode);
  return id;
}

monitor::MonitorProbeAssignment localAssignment() {
  monitor::MonitorProbeAssignment a;
  a.ProbeNodeID = std::string(kLocalNode);
  a.ProbeRegionCode = "default";
  return a;
}

}  // namespace

MonitorNodes loadMonitorNodes(Database& db, int64_t monitorID) {
  MonitorNodes n;
  auto ids = monitor::ListMonitorProbeNodeIDs(db, monitorID);
  // A failed query and one without rows end the same way, so ids always holds at least one entry.
  if (ids && !ids->empty())
    n.ids = *ids;
  else
    n.ids = {std::string(kLocalNode)};
  // On failure the assignments stay empty. applyProbeNodesToMonitorOut then finds no match and can
  // take the status from the monitor row.
  if (auto a = monitor::ListMonitorProbeAssignments(db, monitorID)) n.assignments = *a;
  return n;
}

std::vector<MonitorNodes> loadMonitorNodesBatch(Database& db, const std::vector<MonitorRecord>& monitors) {
  // Sized up front so that out[i] belongs to monitors[i]; callers pair the two by index.
  std::vector<MonitorNodes> out(monitors.size());
  // Without this return the statement would contain IN (), which is not standard SQL.
  if (monitors.empty()) return out;
  // One query for the whole page instead of two per monitor; the result per monitor is what
  // the per-monitor reads give: its rows ordered by node id, else the id its row names.
  std::string sql =
      "SELECT monitor_id, probe_node_id, probe_region_code, next_check_at, last_checked_at, last_status_code, "
      "last_response_ms, current_state, consecutive_failures, down_alert_count, last_down_alert_at "
      "FROM tl_monitor_probe_nodes WHERE monitor_id IN (";
  Args args;
  for (size_t i = 0; i < monitors.size(); ++i) {
    // Adds one placeholder per id, so three monitors give IN (?,?,?) with three bound arguments.
    sql += i ? ",?" : "?";
    args.emplace_back(monitors[i].ID);
  }
  sql += ") ORDER BY monitor_id, probe_node_id";
  auto rows = db.GetAllPrepared(sql, args);
  if (rows) {
    for (const auto& row : *rows) {
      int64_t id = toInt64(row, "monitor_id");
      // Scanning is cheap for a page of ten. The loop goes on after a match, so a monitor listed
      // twice gets its rows in both places.
      for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].ID != id) continue;
        out[i].ids.push_back(platform::text::TrimSpace(toString(row, "probe_node_id")));
        out[i].assignments.push_back(monitor::mapMonitorProbeAssignment(row));
      }
    }
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (!out[i].ids.empty()) continue;
    // Without rows the monitor stands for the node its row names (a failed read: the local one),
    // and its one assignment is the local node's record without a check.
    out[i].ids = {rows ? legacyNodeID(monitors[i]) : std::string(kLocalNode)};
    if (rows) out[i].assignments = {localAssignment()};
  }
  return out;
}

void applyProbeNodesToMonitorOut(Json& out, const MonitorNodes& nodes, const MonitorRecord* row) {
  // With at least one id, at least one record is built, which the call to front() below depends
  // on.
  std::vector<std::string> ids = nodes.ids.empty() ? std::vector<std::string>{std::string(kLocalNode)} : nodes.ids;
  Json records = Json::array();
  for (size_t i = 0; i < ids.size(); ++i) {
    Json node = builtinNodeRecord();
    // The status is looked up under the record's own id, not under ids[i]. With two ids both
    // records therefore show the local node's assignment, while probe_node_ids still lists the ids
    // as loaded.
    std::string nodeID = node["probe_node_id"].get<std::string>();
    int64_t state = 0, code = 0, ms = 0, checked = 0;
    for (const auto& a : nodes.assignments) {
      if (a.ProbeNodeID != nodeID) continue;
      state = a.CurrentState;
      code = a.LastStatusCode;
      ms = a.LastResponseMs;
      checked = a.LastCheckedAt;
      break;
    }
    // A check time of 0 means no assignment matched or the node has not been checked. The monitor
    // row's status then fills in, but only for a single node; with several, each keeps what its
    // assignment gave.
    if (checked == 0 && row && ids.size() == 1) {
      state = row->CurrentState;
      code = row->LastStatusCode;
      ms = row->LastResponseMs;
      checked = row->LastCheckedAt;
    }
    mergeProbeNodeStatusFields(node, state, code, ms, checked);
    records.push_back(std::move(node));
  }
  // Copied before records is moved into out, since the first node's keys are still needed below.
  Json first = records.front();
  out["probe_nodes"] = std::move(records);
  out["probe_node_ids"] = ids;
  out["show_probe_detail"] = false;
  // Overwrites keys that out already has. In the API record, last_status_code, last_response_ms
  // and last_checked_label end up as the node's values, while current_state and state_label stay
  // the monitor's own because the node uses node_ names.
  for (auto& [k, v] : first.items()) out[k] = v;
}

// ---- records

std::string monitorRefWithSecret(std::string_view secret, int64_t id) {
  auto r = monitor::encodeMonitorRefWithSecret(secret, id);
  return r ? *r : std::string();
}

Json enrichMonitorRow(Database& db, const MonitorRecord& m) {
  Json out = monitorColumnsJSON(m);
  applyProbeNodesToMonitorOut(out, loadMonitorNodes(db, m.ID), &m);
  return out;
}

Json enrichMonitorForAPI(const MonitorRecord& m, const MonitorNodes& nodes, std::string_view secret) {
  // The monitor is identified by its reference, not its numeric id. pause_label names what the
  // button will do, so status 2 gets the enable text.
  Json out{
      {"ref", monitorRefWithSecret(secret, m.ID)},
      {"name", m.Name},
      {"url", m.URL},
      {"method", m.Method},
      {"interval_sec", m.IntervalSec},
      {"timeout_sec", m.TimeoutSec},
      {"expected_status", m.ExpectedStatus},
      {"follow_redirects", m.FollowRedirects == 1},
      {"status", m.Status},
      {"current_state", m.CurrentState},
      {"state_class", probeNodeStateClass(m.CurrentState)},
      {"state_label", stateLabelI18n(m.CurrentState)},
      {"interval_label", monitor::FormatInterval(m.IntervalSec)},
      {"pause_label", m.Status == 2 ? core::T("btn_enable") : core::T("btn_pause")},
      {"last_status_code", m.LastStatusCode},
      {"last_response_ms", m.LastResponseMs},
      {"last_checked_label", formatCheckedMinute(m.LastCheckedAt)},
  };
  applyProbeNodesToMonitorOut(out, nodes, &m);
  return out;
}

Json enrichMonitorForAPI(Database& db, const MonitorRecord& m) {
  // Fetches nodes and secret for one monitor. For a whole list, load both once and call the other
  // overload, as userMonitorsAPIPayload does.
  return enrichMonitorForAPI(m, loadMonitorNodes(db, m.ID), monitor::SiteItemSecret());
}

Json monitorFormOptions(const std::optional<core::Config>& cfg) {
  Json choices = Json::array();
  for (int64_t s : IntervalChoices(monitorMinIntervalSec(cfg)))
    choices.push_back(Json{{"value", s}, {"label", monitor::FormatInterval(s)}});
  // Without a configuration the form defaults come from an empty MonitorConfig, whereas the
  // interval choices start from the fixed 300 seconds in monitorMinIntervalSec.
  core::MonitorConfig mc = cfg ? cfg->monitor.EffectiveDefaults() : core::MonitorConfig{}.EffectiveDefaults();
  return Json{
      {"interval_choices", std::move(choices)},
      {"default_interval", mc.default_interval_sec},
      {"default_timeout", mc.default_timeout_sec},
      {"probe_nodes", nullptr},
      {"show_probe_node_field", false},
      {"default_probe_node_id", std::string(kLocalNode)},
  };
}

Json monitorFormOptions(Database&) { return monitorFormOptions(core::GetConfig()); }

Json userMonitorsAPIPayload(Database& db, int64_t userID, int64_t page, std::string_view filter) {
  // Read once, so the quota and the form options in one answer rest on the same configuration.
  auto cfg = core::GetConfig();
  // The summary's groups are the filters' counts, so one grouped query serves both.
  auto summary = monitorSummary(db, userID);
  auto list = listUserMonitorsWithTotal(db, userID, filter, page, summary.countFor(filter));
  auto nodes = loadMonitorNodesBatch(db, list.rows);
  // The secret is needed only to encode references, so an empty page does not ask for it.
  std::string secret = list.rows.empty() ? std::string() : monitor::SiteItemSecret();
  Json monitors = Json::array();
  for (size_t i = 0; i < list.rows.size(); ++i) monitors.push_back(enrichMonitorForAPI(list.rows[i], nodes[i], secret));
  // Pagination uses list.page, the page actually read, which can be lower than the one requested.
  return Json{
      {"monitors", std::move(monitors)},
      {"summary", summary.toJSON()},
      {"max_monitors", userMaxMonitors(db, userID, cfg)},
      {"form_options", monitorFormOptions(cfg)},
      {"pagination", buildMonitorPagination(kMonitorListPath, filter, list.page, list.total)},
      {"filter", std::string(filter)},
  };
}

// ---- template values

platform::view::Value jsonToView(const Json& j) {
  using platform::view::Value;
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<int64_t>());
    // The JSON library keeps unsigned numbers as a type of their own; templates get a single
    // integer type, so both kinds become int64_t.
    case Json::value_t::number_unsigned: return Value(static_cast<int64_t>(j.get<uint64_t>()));
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      platform::view::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(jsonToView(e));
      return Value(std::move(l));
    }
    case Json::value_t::object: {
      platform::view::Map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, jsonToView(v));
      return Value(std::move(m));
    }
    // Binary and discarded values have no template counterpart and become null.
    default: return Value();
  }
}

}  // namespace user
