/*
 * Maps the console's URLs to their handlers and supplies the number parser for form and query
 * values. The POST routes are wrapped in core::formOnly.
 */
#include "admin/console_pages.h"

#include "core/form_guard.h"
#include "core/guards.h"
#include "platform/text/decimal.h"

namespace admin {

std::optional<int64_t> parseFormInt(std::string_view s) { return platform::text::ParseDecimal(s); }

void HandleAdminSettingsRedirect(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  platform::http::redirect(w, r, "/admin/settings/system", 302);
}

// The dashboard answers with and without the closing slash. HandleAdminCheckLogTables serves both
// methods and branches on r.method, so its POST route must keep the wrapper.
void registerConsolePageRoutes(platform::http::Router& rt) {
  rt.handle("GET /admin", HandleAdminDashboard);
  rt.handle("GET /admin/{$}", HandleAdminDashboard);
  rt.handle("GET /admin/users", HandleAdminUsers);
  rt.handle("POST /admin/users", core::formOnly(HandleAdminUsers));
  rt.handle("GET /admin/monitors", HandleAdminMonitors);
  rt.handle("GET /admin/check-logs", HandleAdminCheckLogs);
  rt.handle("GET /admin/check-log-tables", HandleAdminCheckLogTables);
  rt.handle("POST /admin/check-log-tables", core::formOnly(HandleAdminCheckLogTables));
  rt.handle("GET /admin/settings", HandleAdminSettingsRedirect);
}

}  // namespace admin
