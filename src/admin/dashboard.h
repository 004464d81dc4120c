#pragma once
// The figures of the admin dashboard, read apart from the page so that their reads can be counted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/result.h"

namespace admin {

struct DashboardDownMonitor {
  int64_t id = 0;
  std::string name, url, username;  // url without the basic-auth password
};

// A figure whose read failed is empty (and the list too), not 0: error holds the first failure.
struct DashboardFigures {
  std::optional<int64_t> users, monitors;
  std::optional<int64_t> checks, fails, alerts;   // since now - 24 h
  std::optional<std::vector<DashboardDownMonitor>> down;  // the ten most recently checked down monitors
  std::optional<platform::Error> error;
};

DashboardFigures readDashboardFigures(platform::db::Database& db, int64_t now);

}  // namespace admin
