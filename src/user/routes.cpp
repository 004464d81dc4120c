#include "user/routes.h"

#include "user/monitor_api.h"

namespace user {

void registerRoutes(platform::http::Router& rt) {
  rt.handle("GET /api/user/monitors", HandleAPIMonitorList);
  rt.handle("POST /api/user/monitors", HandleAPIMonitorCreate);
  rt.handle("PUT /api/user/monitors/{id}", HandleAPIMonitorUpdate);
  rt.handle("POST /api/user/monitors/{id}/pause", HandleAPIMonitorPause);
  rt.handle("DELETE /api/user/monitors/{id}", HandleAPIMonitorDelete);
  rt.handle("GET /api/user/monitors/{id}/logs", HandleAPIMonitorLogs);
  rt.handle("GET /api/user/monitors/{id}/stats", HandleAPIMonitorStats);
}

}  // namespace user
