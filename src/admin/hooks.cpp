/*
 * Enters this module's functions into the two hook tables the caller passes in. Nothing is called
 * here, and members not assigned keep the value they had.
 */
#include "admin/hooks.h"

#include "admin/announcement_pages.h"
#include "admin/compliance.h"
#include "admin/favicon_routes.h"
#include "admin/logo_files.h"
#include "admin/site_embed.h"
#include "admin/site_pages.h"
#include "admin/sitemap.h"

namespace admin {

// Members left empty keep core's built-in behaviour.
void fillPageHooks(core::PageHooks& h) {
  h.CompliancePublicViewForTemplate = CompliancePublicViewForTemplate;
  h.ResolveFooterNavLinks = ResolveFooterNavLinks;
  h.attachPublicNavAnnouncements = attachPublicNavAnnouncements;
  h.ApplySiteEmbedToTemplate = ApplySiteEmbedToTemplate;
  h.ApplyLogoToTemplate = ApplyLogoToTemplate;
  h.ApplyFaviconToTemplate = ApplyFaviconToTemplate;
}

void fillFileRouteHooks(core::FileRouteHooks& h) {
  h.sitemapXML = HandleSitemapXML;
  // ServeCustomFavicon takes the writer first and the hook the request first, so the lambda swaps
  // them and passes the result on.
  h.serveCustomFavicon = [](platform::http::Request& r, platform::http::ResponseWriter& w) {
    return ServeCustomFavicon(w, r);
  };
}

}  // namespace admin
