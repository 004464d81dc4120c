/*
 * Builds the sitemap anew for each request by joining one base address to a fixed list of paths
 * and to the custom pages. The base is the configured site address or, failing that, the request's
 * scheme and host; forwarded headers count only when the configuration trusts them. A HEAD request
 * gets the same header and status without the body.
 */
#include "admin/sitemap.h"

#include <algorithm>

#include "admin/site_pages.h"
#include "core/config.h"
#include "core/page_data.h"
#include "platform/text/text.h"

namespace admin {

namespace {

std::string trimSlashes(std::string_view s) { return std::string(platform::text::TrimRightChar(s, '/')); }

}  // namespace

std::string publicSiteBaseURL(const platform::http::Request& r) {
  std::string site = platform::text::TrimSpace(core::SiteURL());
  if (!site.empty() && site.find("127.0.0.1") == std::string::npos) return trimSlashes(site);
  auto cfg = core::GetConfig();
  bool trust = cfg && cfg->app.trust_forwarded_host;
  std::string scheme = r.tls ? "https" : "http";
  if (trust) {
    std::string proto = platform::text::TrimSpace(r.header.get("X-Forwarded-Proto"));
    // Several proxies can leave a list here; the first entry counts, so "https, http" gives https.
    if (!proto.empty()) scheme = platform::text::TrimSpace(proto.substr(0, proto.find(',')));
  }
  std::string host;
  if (trust) host = platform::text::TrimSpace(r.header.get("X-Forwarded-Host"));
  if (host.empty()) host = platform::text::TrimSpace(r.host);
  // Without any host the configured address is used after all, even a local one; if it is empty,
  // the sitemap holds bare paths such as /help.
  if (host.empty()) return trimSlashes(site);
  return scheme + "://" + host;
}

// One pass over the source, so an ampersand just written is not escaped again.
std::string xmlEscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void HandleSitemapXML(platform::http::Request& r, platform::http::ResponseWriter& w) {
  std::string base = trimSlashes(publicSiteBaseURL(r));
  std::vector<std::string> paths = {"/",     "/help",    "/help/dingtalk", "/terms",
                                    "/privacy", "/contact", "/about",      "/announcements"};
  const auto& builtin = core::builtinPublicPageStems();
  for (const auto& stem : AllEditablePublicPageStems()) {
    std::string t = platform::text::TrimSpace(stem);
    // Built-in stems could repeat entries of the fixed list, so only custom pages are added here.
    if (std::find(builtin.begin(), builtin.end(), t) != builtin.end()) continue;
    paths.push_back("/" + stem);
  }
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const auto& p : paths) doc += "  <url><loc>" + xmlEscapeText(base + p) + "</loc></url>\n";
  doc += "</urlset>\n";
  w.header().set("Content-Type", "application/xml; charset=utf-8");
  w.writeHeader(200);
  if (r.method != "HEAD") w.write(doc);
}

}  // namespace admin
