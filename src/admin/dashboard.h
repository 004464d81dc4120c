#pragma once
// The figures of the admin dashboard, read apart from the page so that their reads can be counted.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace admin {

struct DashboardDownMonitor {
  int64_t id = 0;
  std::string name, url, username;  // url without the basic-auth password
};

struct DashboardFigures {
  int64_t users = 0, monitors = 0;
  int64_t checks = 0, fails = 0, alerts = 0;  // since now - 24 h
  std::vector<DashboardDownMonitor> down;     // the ten most recently checked down monitors
};

// A figure whose read fails stays 0.
DashboardFigures readDashboardFigures(platform::db::Database& db, int64_t now);

}  // namespace admin
