/*
 * Registers the admin and content routes on one router, partly by itself and partly through the
 * register function of each area, so a new area has to be called here to be reachable.
 */
#include "admin/routes.h"

#include "admin/announcement_pages.h"
#include "core/form_guard.h"
#include "admin/console_pages.h"
#include "admin/favicon_routes.h"
#include "admin/logo_files.h"
#include "admin/mail_preview.h"
#include "admin/public_pages.h"
#include "admin/settings_pages.h"
#include "admin/site_embed.h"
#include "admin/site_pages_admin.h"
#include "admin/system_settings.h"

namespace admin {

void registerRoutes(platform::http::Router& rt) {
  registerPublicPageRoutes(rt);
  rt.handle("GET /admin/site-pages", HandleAdminSitePages);
  // Same handler as the GET, but wrapped in core::formOnly; the announcements POST below is
  // wrapped the same way, and a new form route here should follow.
  rt.handle("POST /admin/site-pages", core::formOnly(HandleAdminSitePages));
  rt.handle("GET /admin/announcements", HandleAdminAnnouncements);
  rt.handle("POST /admin/announcements", core::formOnly(HandleAdminAnnouncements));
  rt.handle("GET /announcements", HandlePublicAnnouncements);
  // The public list refuses other methods itself rather than leaving them to the catch-all.
  rt.handle("/announcements", [](platform::http::Request&, platform::http::ResponseWriter& w) {
    platform::http::error(w, "Method Not Allowed", 405);
  });
  registerSettingsPageRoutes(rt);
  registerMailPreviewRoutes(rt);
  registerSystemSettingsRoutes(rt);
  registerLogoRoutes(rt);
  registerFaviconRoutes(rt);
  registerSiteEmbedRoutes(rt);
  registerConsolePageRoutes(rt);
}

}  // namespace admin
