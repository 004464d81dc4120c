#pragma once
// GET and POST /admin/site-pages: edit a public page in one language, reset it, save the
// footer navigation, create and delete custom pages, save the compliance texts.
#include <string>
#include <utility>
#include <vector>

#include "admin/site_pages.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace admin {

void HandleAdminSitePages(platform::http::Request& r, platform::http::ResponseWriter& w);
// The selected page stem ("about" when none or unknown) and content language.
std::pair<std::string, std::string> parseAdminSitePageQuery(platform::http::Request& r);
std::vector<SitePageNavItem> parseAdminSitePagesNavForm(platform::http::Request& r);
// For an AJAX request: writes the answer and returns true; otherwise writes nothing.
bool sitePagesAjaxOK(platform::http::ResponseWriter& w, platform::http::Request& r, const std::string& message,
                     const std::string& redirect);
bool sitePagesAjaxErr(platform::http::ResponseWriter& w, platform::http::Request& r, const std::string& message);

}  // namespace admin
