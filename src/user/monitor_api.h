#pragma once
// The monitor JSON API under /api/user/monitors: list, create, update, pause/resume, delete,
// check logs and uptime statistics of the signed-in user's monitors. Every handler resolves
// the login session itself.
#include <cstdint>
#include <optional>

#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "user/monitor_record.h"

namespace user {

void HandleAPIMonitorList(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIMonitorCreate(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIMonitorUpdate(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIMonitorPause(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIMonitorDelete(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIMonitorLogs(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIMonitorStats(platform::http::Request& r, platform::http::ResponseWriter& w);

// The user's monitor with status 1 or 2, or nullopt (missing, deleted, another user's, or a
// database error).
std::optional<MonitorRecord> loadMonitorOwned(platform::db::Database& db, int64_t id, int64_t userID);

// Latest next_check_at the column holds; schedules are clamped to it so that no interval the
// API accepts can overflow the sum or the column.
inline constexpr int64_t kMaxScheduleUnix = 2147483647;
// The interval to schedule the first check within: the interval, shortened so that now plus
// any part of it stays within kMaxScheduleUnix.
int64_t scheduleWindow(int64_t now, int64_t intervalSec);

}  // namespace user
