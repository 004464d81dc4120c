#include "admin/dashboard.h"

#include <ctime>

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

int64_t countOf(core::Database& db, std::string_view sql, const platform::db::Args& args = {}) {
  auto v = db.GetOnePrepared(sql, args);
  return v ? core::toInt64(*v) : 0;
}

}  // namespace

DashboardFigures readDashboardFigures(platform::db::Database& db, int64_t now) {
  DashboardFigures f;
  const int64_t since = now - 86400;
  f.users = countOf(db, "SELECT COUNT(*) FROM tl_users WHERE status=1");
  f.monitors = countOf(db, "SELECT COUNT(*) FROM tl_monitors WHERE status IN (1,2)");
  monitor::CheckLogQuery q;
  q.From = since;
  if (auto c = monitor::CountCheckLogs(db, q)) f.checks = *c;
  q.DownOnly = true;
  if (auto c = monitor::CountCheckLogs(db, q)) f.fails = *c;
  f.alerts = countOf(db, "SELECT COUNT(*) FROM tl_alert_events WHERE created_at>=?", {since});
  auto rows = db.GetAllPrepared(
      "SELECT m.id, m.name, m.url, u.username FROM tl_monitors m INNER JOIN tl_users u ON u.id = m.user_id "
      "WHERE m.status = 1 AND m.current_state = 2 ORDER BY m.last_checked_at DESC LIMIT 10");
  if (rows) {
    for (const auto& row : *rows) {
      // The owner's basic-auth password stays out of the console.
      f.down.push_back({core::toInt64(row, "id"), core::toString(row, "name"),
                        platform::text::maskURLPassword(core::toString(row, "url")), core::toString(row, "username")});
    }
  }
  return f;
}

void HandleAdminDashboard(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;

  platform::view::Map data;
  data["ActiveNav"] = Value("dashboard");
  DashboardFigures f;
  if (auto db = core::GetDB()) f = readDashboardFigures(*db, int64_t(std::time(nullptr)));
  platform::view::List down;
  for (const auto& d : f.down)
    down.push_back(Value::map({{"id", d.id}, {"name", d.name}, {"url", d.url}, {"username", d.username}}));
  data["UserCount"] = Value(f.users);
  data["MonitorCount"] = Value(f.monitors);
  data["CheckCount"] = Value(f.checks);
  data["FailCount"] = Value(f.fails);
  data["AlertCount"] = Value(f.alerts);
  data["DownMonitors"] = Value(std::move(down));
  core::renderHTML(w, "admin/dashboard.html",
                   core::baseTemplateData(&r, core::T("admin.page.dashboard"), "admin", std::move(data)));
}

}  // namespace admin
