#include "admin/console_pages.h"

#include <charconv>

#include "core/guards.h"

namespace admin {

std::optional<int64_t> parseFormInt(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void HandleAdminSettingsRedirect(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  platform::http::redirect(w, r, "/admin/settings/system", 302);
}

void registerConsolePageRoutes(platform::http::Router& rt) {
  rt.handle("GET /admin", HandleAdminDashboard);
  rt.handle("GET /admin/{$}", HandleAdminDashboard);
  rt.handle("GET /admin/users", HandleAdminUsers);
  rt.handle("POST /admin/users", HandleAdminUsers);
  rt.handle("GET /admin/monitors", HandleAdminMonitors);
  rt.handle("GET /admin/check-logs", HandleAdminCheckLogs);
  rt.handle("GET /admin/check-log-tables", HandleAdminCheckLogTables);
  rt.handle("POST /admin/check-log-tables", HandleAdminCheckLogTables);
  rt.handle("GET /admin/settings", HandleAdminSettingsRedirect);
}

}  // namespace admin
