/*
 * Binds the core's URL patterns to their handlers and serves the home page; "/" also receives
 * paths no other pattern took, so HandleHome must tell the two apart.
 */
#include "core/routes.h"

#include "core/config.h"
#include "core/form_guard.h"
#include "core/locale_switch.h"
#include "core/middleware.h"
#include "core/migrations_handlers.h"
#include "core/page_data.h"

namespace core {

void RegisterRoutes(platform::http::Router& rt) {
  rt.handle("POST /api/locale/switch", formOnly(HandleAPILocaleSwitch));
  rt.handle("GET /admin/schema-status", HandleAdminSchemaStatus);
  rt.handle("POST /admin/schema-migrate", HandleAdminSchemaMigrate);
  rt.handle("/", HandleHome);
}

void HandleHome(platform::http::Request& r, platform::http::ResponseWriter& w) {
  // The path is tested before the method, so a POST to an unknown path gets the 404.
  if (r.path != "/") return renderNotFound(w, r);
  if (r.method != "GET" && r.method != "HEAD") return platform::http::error(w, "Method Not Allowed", 405);
  renderHTML(w, "public/home.html", baseTemplateData(&r, AppSiteName(), "home"));
}

}  // namespace core
