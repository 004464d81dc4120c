#pragma once
// The file routes of both modes: "/static/", "/assets/", "/language/", the "/cache/"
// refusal, "/favicon.ico", "/robots.txt" and "/sitemap.xml".
#include <functional>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace core {

// Handlers that live in feature modules; a missing one answers 404 (or, for the
// favicon, falls through to the next source).
struct FileRouteHooks {
  // Serves the uploaded favicon and answers true, or answers false having written nothing.
  std::function<bool(platform::http::Request&, platform::http::ResponseWriter&)> serveCustomFavicon;
  platform::http::Handler serveLanguagePackAsset;
  platform::http::Handler sitemapXML;
  // The configured site URL (admin.site_url) for the Sitemap line of robots.txt.
  std::function<std::string()> siteURL;
};

// Adds the file routes; root "" means the working directory.
void registerStaticRoutes(platform::http::Router& rt, const std::string& root, const FileRouteHooks& hooks = {});

void serveRobotsTxt(platform::http::Request& r, platform::http::ResponseWriter& w, const std::string& siteURL);
void serveFavicon(platform::http::Request& r, platform::http::ResponseWriter& w, const std::string& root,
                  const FileRouteHooks& hooks);

// The built-in 70-byte PNG favicon.
const std::string& builtinFavicon();

}  // namespace core
