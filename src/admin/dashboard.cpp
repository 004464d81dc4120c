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

struct DownMonitor {
  int64_t id = 0;
  std::string name, url, username;
  Value toValue() const { return Value::map({{"id", id}, {"name", name}, {"url", url}, {"username", username}}); }
};

int64_t countOf(core::Database& db, std::string_view sql, const platform::db::Args& args = {}) {
  auto v = db.GetOnePrepared(sql, args);
  return v ? core::toInt64(*v) : 0;
}

}  // namespace

void HandleAdminDashboard(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;

  platform::view::Map data;
  data["ActiveNav"] = Value("dashboard");
  int64_t users = 0, monitors = 0, checks = 0, fails = 0, alerts = 0;
  platform::view::List down;
  if (auto db = core::GetDB()) {
    const int64_t since = int64_t(std::time(nullptr)) - 86400;
    users = countOf(*db, "SELECT COUNT(*) FROM tl_users WHERE status=1");
    monitors = countOf(*db, "SELECT COUNT(*) FROM tl_monitors WHERE status IN (1,2)");
    monitor::CheckLogQuery q;
    q.From = since;
    if (auto c = monitor::CountCheckLogs(*db, q)) checks = *c;
    q.DownOnly = true;
    if (auto c = monitor::CountCheckLogs(*db, q)) fails = *c;
    alerts = countOf(*db, "SELECT COUNT(*) FROM tl_alert_events WHERE created_at>=?", {since});
    auto rows = db->GetAllPrepared(
        "SELECT m.id, m.name, m.url, u.username FROM tl_monitors m INNER JOIN tl_users u ON u.id = m.user_id "
        "WHERE m.status = 1 AND m.current_state = 2 ORDER BY m.last_checked_at DESC LIMIT 10");
    if (rows) {
      for (const auto& row : *rows) {
        // The owner's basic-auth password stays out of the console.
        DownMonitor d{core::toInt64(row, "id"), core::toString(row, "name"),
                      platform::text::maskURLPassword(core::toString(row, "url")),
                      core::toString(row, "username")};
        down.push_back(d.toValue());
      }
    }
  }
  data["UserCount"] = Value(users);
  data["MonitorCount"] = Value(monitors);
  data["CheckCount"] = Value(checks);
  data["FailCount"] = Value(fails);
  data["AlertCount"] = Value(alerts);
  data["DownMonitors"] = Value(std::move(down));
  core::renderHTML(w, "admin/dashboard.html",
                   core::baseTemplateData(&r, core::T("admin.page.dashboard"), "admin", std::move(data)));
}

}  // namespace admin
