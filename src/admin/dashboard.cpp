/*
 * Gathers the dashboard's figures and the list of down monitors, then renders them.
 * readDashboardFigures runs its queries one after another and keeps going when one fails: the
 * figure concerned stays empty and the first error is remembered. The handler turns empty figures
 * into dashes and passes the error on to renderReadPage, so one failed query does not cost the
 * administrator the whole page.
 */
#include "admin/dashboard.h"

#include <ctime>
#include <string_view>

#include "admin/console_pages.h"
#include "core/database.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "monitor/check_log_tables.h"
#include "platform/text/url.h"

namespace admin {

namespace {

using platform::view::Value;

// An unread figure shows as a dash: a 0 would read as "none".
Value figureValue(const std::optional<int64_t>& v) { return v ? Value(*v) : Value("—"); }

platform::Result<int64_t> count(platform::db::Database& db, std::string_view sql, const platform::db::Args& args = {}) {
  auto v = db.GetOnePrepared(sql, args);
  if (!v) return std::unexpected(v.error());
  return core::toInt64(*v);
}

}  // namespace

DashboardFigures readDashboardFigures(platform::db::Database& db, int64_t now) {
  DashboardFigures f;
  // Unwraps a count, or returns nullopt and notes the error. Only the first error is kept; later
  // ones do not replace it.
  auto keep = [&](const platform::Result<int64_t>& r) -> std::optional<int64_t> {
    if (r) return *r;
    if (!f.error) f.error = r.error();
    return std::nullopt;
  };
  // 86400 seconds are 24 hours, so with now at 1,000,000 the window starts at 913,600. It slides
  // with the clock and is not a calendar day.
  const int64_t since = now - 86400;
  f.users = keep(count(db, "SELECT COUNT(*) FROM tl_users WHERE status=1"));
  f.monitors = keep(count(db, "SELECT COUNT(*) FROM tl_monitors WHERE status IN (1,2)"));
  monitor::CheckLogQuery q;
  q.From = since;
  f.checks = keep(monitor::CountCheckLogs(db, q));
  // The same query is reused with From still set, so the failures are counted over the same window
  // as the checks.
  q.DownOnly = true;
  f.fails = keep(monitor::CountCheckLogs(db, q));
  // Named as the check-log counts name theirs: three keys hold created_at, and a plan that walked
  // one of them would read the whole alert history.
  f.alerts = keep(count(db, "SELECT COUNT(*) FROM tl_alert_events FORCE INDEX (idx_tl_alert_time) WHERE created_at>=?",
                        {since}));
  // The inner join leaves out monitors whose user row is gone. At most ten are listed, the most
  // recently checked first.
  auto rows = db.GetAllPrepared(
      "SELECT m.id, m.name, m.url, u.username FROM tl_monitors m INNER JOIN tl_users u ON u.id = m.user_id "
      "WHERE m.status = 1 AND m.current_state = 2 ORDER BY m.last_checked_at DESC LIMIT 10");
  if (rows) {
    // Creates the list even when no rows came back: an empty list means nothing is down, an unset
    // one that the query failed.
    f.down.emplace();
    for (const auto& row : *rows) {
      // The owner's basic-auth password stays out of the console.
      f.down->push_back({core::toInt64(row, "id"), core::toString(row, "name"),
                         platform::text::maskURLPassword(core::toString(row, "url")), core::toString(row, "username")});
    }
  } else if (!f.error) {
    f.error = rows.error();
  }
  return f;
}

void HandleAdminDashboard(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;

  platform::view::Map data;
  data["ActiveNav"] = Value("dashboard");
  DashboardFigures f;
  // Without a database the figures stay unset, so each shows as a dash.
  if (auto db = core::GetDB()) f = readDashboardFigures(*db, int64_t(std::time(nullptr)));
  else f.error = platform::Error("no database");
  platform::view::List down;
  for (const auto& d : f.down.value_or(std::vector<DashboardDownMonitor>{}))
    down.push_back(Value::map({{"id", d.id}, {"name", d.name}, {"url", d.url}, {"username", d.username}}));
  data["UserCount"] = figureValue(f.users);
  data["MonitorCount"] = figureValue(f.monitors);
  data["CheckCount"] = figureValue(f.checks);
  data["FailCount"] = figureValue(f.fails);
  data["AlertCount"] = figureValue(f.alerts);
  data["DownMonitors"] = Value(std::move(down));
  // DownMonitors is empty both when nothing is down and when the read failed; this flag tells the
  // template which it was.
  data["DownRead"] = Value(f.down.has_value());
  core::renderReadPage(w, "admin/dashboard.html",
                       core::baseTemplateData(&r, core::T("admin.page.dashboard"), "admin", std::move(data)),
                       "admin dashboard", f.error);
}

}  // namespace admin
