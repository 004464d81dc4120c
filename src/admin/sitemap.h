#pragma once
// GET and HEAD /sitemap.xml (both modes): the public pages as absolute addresses.
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace admin {

void HandleSitemapXML(platform::http::Request& r, platform::http::ResponseWriter& w);
// The site address when one is configured (and not on 127.0.0.1), else the request's.
std::string publicSiteBaseURL(const platform::http::Request& r);
std::string xmlEscapeText(std::string_view s);

}  // namespace admin
