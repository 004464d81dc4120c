/*
 * Answers the list, add, edit and detail pages of a signed-in user's monitors as HTML. The first
 * three end in renderMonitorList and differ only in the form that opens and the record it shows;
 * the detail page adds recent check logs to one monitor. For a single monitor the path segment is
 * parsed, a legacy id is redirected to its reference address, and the row is then loaded by id and
 * owner. Records stay JSON while fields are added and become template values last. A handler must
 * return as soon as a helper yields no result or reports a redirect, so that no second response is
 * written.
 */
#include "user/monitor_pages.h"

#include "core/config.h"
#include "core/database.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "monitor/check_log_tables.h"
#include "monitor/monitor_ref.h"
#include "platform/log/log.h"
#include "user/monitor_api.h"
#include "user/monitor_list.h"

namespace user {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::view::Value;

namespace {

Value intervalOptions(const std::vector<int64_t>& seconds) {
  platform::view::List out;
  for (int64_t s : seconds) out.push_back(Value::map({{"value", Value(s)}, {"label", Value(intervalText(s))}}));
  return Value(std::move(out));
}

// A page record as a template value, with the interval in the page's language beside it.
Value pageRecordValue(Json record) {
  // The record is taken by value because a field is added to it. The number stays in interval_sec,
  // and records without that key pass through unchanged.
  if (record.contains("interval_sec")) record["interval_text"] = intervalText(record["interval_sec"].get<int64_t>());
  return jsonToView(record);
}

}  // namespace

std::string intervalText(int64_t seconds) {
  // Picks the largest unit that divides evenly: 7200 gives 2 hours, 5400 gives 90 minutes, 90
  // gives 90 seconds. The test for > 0 matters because 0 divides evenly by 3600 and would read as
  // 0 hours; it falls through to seconds.
  if (seconds > 0 && seconds % 3600 == 0) return core::Tpf("user_monitors", "monitors.interval_hours", seconds / 3600);
  if (seconds > 0 && seconds % 60 == 0) return core::Tpf("user_monitors", "monitors.interval_minutes", seconds / 60);
  return core::Tpf("user_monitors", "monitors.interval_seconds", seconds);
}

// Returns true once the redirect has been written, and the caller must then stop. False means
// nothing was sent and the request goes on.
bool redirectMonitorCanonical(ResponseWriter& w, const Request& r, int64_t id, bool legacy, std::string_view suffix) {
  if (!legacy || id <= 0) return false;
  std::string path = monitor::MonitorUserPath(id);
  // An empty path or "#" is no address to send the browser to, so the page is served under the
  // legacy id instead.
  if (path.empty() || path == "#") return false;
  path += suffix;
  // The query goes after the suffix, so a legacy address ending in /edit?x=1 keeps both parts.
  if (!r.rawQuery.empty()) path += "?" + r.rawQuery;
  platform::http::redirect(w, r, path, 302);
  return true;
}

namespace {

// The list page; with a form ("add" or "edit", the latter with the monitor's page record)
// the page opens with that form showing, so the form addresses work when opened directly.
void renderMonitorList(Request& r, ResponseWriter& w, const core::SessionUser& u, const std::string& form,
                       Value editMonitor) {
  auto db = core::GetDB();
  auto cfg = core::GetConfig();
  int64_t page = monitorListPage(r);
  std::string filter = monitorListFilter(r);
  platform::view::List monitors;
  MonitorSummary summary;
  // Used as it stands when there is no database; the page then still renders, with an empty list
  // and a zero summary.
  int64_t maxMonitors = siteMaxMonitors(cfg);
  MonitorListPage list;
  // Set here for the case without a database, where no listing runs to supply the effective page.
  list.page = page;
  if (db) {
    // The summary's groups are the filters' counts and its total the used count.
    summary = monitorSummary(*db, u.ID);
    list = listUserMonitorsWithTotal(*db, u.ID, filter, page, summary.countFor(filter));
    auto nodes = loadMonitorNodesBatch(*db, list.rows);
    // nodes[i] belongs to list.rows[i], so neither may be reordered or filtered between loading
    // and this loop.
    for (size_t i = 0; i < list.rows.size(); ++i) {
      Json rec = monitorColumnsJSON(list.rows[i]);
      applyProbeNodesToMonitorOut(rec, nodes[i], &list.rows[i]);
      monitors.push_back(pageRecordValue(std::move(rec)));
    }
    maxMonitors = userMaxMonitors(*db, u.ID, cfg);
  }
  auto mc = cfg ? cfg->monitor.EffectiveDefaults() : core::MonitorConfig{}.EffectiveDefaults();
  auto choices = IntervalChoices(monitorMinIntervalSec(cfg));
  platform::view::Map d;
  d["ActiveNav"] = "monitors";
  d["Monitors"] = Value(std::move(monitors));
  d["Filter"] = filter;
  // list.page is the page after lowering to the last one, so the navigation marks the page really
  // shown.
  d["Pagination"] = jsonToView(buildMonitorPagination(kMonitorListPath, filter, list.page, list.total));
  d["Summary"] = jsonToView(summary.toJSON());
  d["MaxMonitors"] = maxMonitors;
  d["UsedCount"] = summary.total;
  // Compares all of the user's monitors, not just those the filter matches. Using >= also covers a
  // quota lowered below the current count, such as 12 monitors with a quota of 10.
  d["AtQuota"] = summary.total >= maxMonitors;
  // The same choices are passed twice, as bare seconds here and with labels in the page's language
  // below.
  d["IntervalChoices"] = Value(choices);
  d["IntervalOptions"] = intervalOptions(choices);
  d["DefaultInterval"] = mc.default_interval_sec;
  d["DefaultTimeout"] = mc.default_timeout_sec;
  d["ProbeNodes"] = Value();
  d["ShowProbeNodeField"] = false;
  d["DefaultProbeNodeID"] = "local";
  d["OpenForm"] = form;
  d["EditMonitor"] = std::move(editMonitor);
  std::string title = core::T("user_monitors_title");
  if (form == "add") title = core::Tp("user_monitors", "monitors.form_title_add");
  if (form == "edit") title = core::Tp("user_monitors", "monitors.form_title_edit");
  core::renderHTML(w, "user/monitors.html", core::baseTemplateData(&r, title, "user", std::move(d)));
}

// The signed-in user's monitor, or a 404 answered (missing, deleted, another user's and a
// database that cannot be reached all look alike).
std::optional<MonitorRecord> ownedMonitorOrNotFound(Request& r, ResponseWriter& w,
                                                    const std::shared_ptr<core::Database>& db,
                                                    int64_t id, int64_t userID) {
  std::optional<MonitorRecord> m;
  if (db) m = loadMonitorOwned(*db, id, userID);
  // The 404 is written here, so on an empty result the caller only has to return.
  if (!m) platform::http::notFound(r, w);
  return m;
}

}  // namespace

void HandleUserMonitors(Request& r, ResponseWriter& w) {
  auto u = core::requireLogin(w, r);
  if (!u) return;
  renderMonitorList(r, w, *u, "", Value());
}

void HandleUserMonitorAdd(Request& r, ResponseWriter& w) {
  auto u = core::requireLogin(w, r);
  if (!u) return;
  renderMonitorList(r, w, *u, "add", Value());
}

void HandleUserMonitorEdit(Request& r, ResponseWriter& w) {
  auto u = core::requireLogin(w, r);
  if (!u) return;
  auto seg = monitor::ParseMonitorPathSegment(r.pathValue("id"));
  if (seg.id <= 0) {
    platform::http::notFound(r, w);
    return;
  }
  // The suffix keeps the browser on the edit form after the redirect instead of landing on the
  // detail page.
  if (redirectMonitorCanonical(w, r, seg.id, seg.legacy, "/edit")) return;
  auto db = core::GetDB();
  auto m = ownedMonitorOrNotFound(r, w, db, seg.id, u->ID);
  if (!m) return;
  // The form's record holds the columns and the reference; unlike the detail page, it loads no
  // node fields.
  Json rec = monitorColumnsJSON(*m);
  rec["ref"] = monitor::MonitorRefFromID(m->ID);
  renderMonitorList(r, w, *u, "edit", pageRecordValue(std::move(rec)));
}

void HandleUserMonitorDetail(Request& r, ResponseWriter& w) {
  auto seg = monitor::ParseMonitorPathSegment(r.pathValue("id"));
  if (seg.id <= 0) {
    platform::http::notFound(r, w);
    return;
  }
  // Unlike in HandleUserMonitorEdit, the address is settled before the login check, so a segment
  // without a usable id gets a 404 whether or not the visitor is signed in.
  if (redirectMonitorCanonical(w, r, seg.id, seg.legacy)) return;
  auto u = core::requireLogin(w, r);
  if (!u) return;
  auto db = core::GetDB();
  auto m = ownedMonitorOrNotFound(r, w, db, seg.id, u->ID);
  if (!m) return;
  // db can be dereferenced here because ownedMonitorOrNotFound returns no monitor when it is null.
  Json rec = enrichMonitorRow(*db, *m);
  platform::view::List logs;
  monitor::CheckLogQuery q;
  q.MonitorID = m->ID;
  q.Limit = 20;
  auto rows = monitor::QueryCheckLogs(*db, q);
  // A failed log query does not end the request. The list stays empty and the error is handed to
  // renderReadPage below.
  if (rows) {
    for (const auto& row : *rows) {
      using platform::db::toInt64;
      using platform::db::toString;
      logs.push_back(Value::map({
          {"id", Value(toInt64(row, "id"))},
          {"monitor_id", Value(toInt64(row, "monitor_id"))},
          {"status_code", Value(toInt64(row, "status_code"))},
          {"response_ms", Value(toInt64(row, "response_ms"))},
          {"is_up", Value(toInt64(row, "is_up"))},
          {"error_type", Value(toString(row, "error_type"))},
          {"error_message", Value(toString(row, "error_message"))},
          {"checked_at", Value(toInt64(row, "checked_at"))},
      }));
    }
  }
  // The nodes and their count are taken from rec now, because rec is moved into the Monitor value
  // a few lines down.
  Value probeNodes = jsonToView(rec["probe_nodes"]);
  bool multi = rec["probe_nodes"].size() >= 2;
  platform::view::Map d;
  d["ActiveNav"] = "monitors";
  d["Monitor"] = pageRecordValue(std::move(rec));
  d["MonitorRef"] = monitor::MonitorRefFromID(m->ID);
  d["Logs"] = Value(std::move(logs));
  d["ProbeNodes"] = std::move(probeNodes);
  d["ShowMultiNode"] = multi;
  core::renderReadPage(w, "user/monitor_detail.html",
                       core::baseTemplateData(&r, core::T("user_monitor_detail_title"), "user", std::move(d)),
                       "monitor detail checks", rows ? std::nullopt : std::optional(rows.error()));
}

}  // namespace user
