#pragma once
// The administrator's overview pages: dashboard, users, monitors, check logs and the
// check-log table manager. Each handler runs the admin page guard first.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace admin {

void HandleAdminDashboard(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminUsers(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminMonitors(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminCheckLogs(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminCheckLogTables(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminSettingsRedirect(platform::http::Request& r, platform::http::ResponseWriter& w);

void registerConsolePageRoutes(platform::http::Router& rt);

// A base-10 64-bit integer with an optional sign and nothing around it; else nullopt.
std::optional<int64_t> parseFormInt(std::string_view s);

}  // namespace admin
