/*
 * Serves the site's fixed files and the small answers made in code: static folders, favicon,
 * robots.txt and sitemap. registerStaticRoutes() binds each path either to a file server below
 * root, to a hook from FileRouteHooks or to a function here. The favicon is sought in three places
 * in turn: the custom hook, static/favicon.ico on disk, then the built-in PNG.
 */
#include "core/file_routes.h"

#include <sys/stat.h>

#include "platform/http/file_server.h"

namespace core {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Shifts six bits per character into acc and takes a byte out whenever eight are waiting. "QUI="
// gives 16, 20 and 8: after two characters 12 bits are held, 1044 >> 4 is 65 ('A'), and the third
// completes 66 ('B'). The two bits left over are dropped.
std::string decodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    // Characters outside the alphabet, line breaks included, are skipped as well and do not end
    // the decoding.
    if (v < 0) continue;  // '=' padding
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}


// An empty root must not yield "/static", which would point at the top of the file system.
std::string joinRoot(const std::string& root, const std::string& rel) { return root.empty() ? rel : root + "/" + rel; }

void answerMissing(Request& r, ResponseWriter& w) { platform::http::notFound(r, w); }

}  // namespace

const std::string& builtinFavicon() {
  // A function-local static is built on first use, so it is ready even when called during static
  // initialization.
  static const std::string png = decodeBase64(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
  return png;
}

namespace {
// Decoded once at start, before main runs.
[[maybe_unused]] const bool kFaviconDecoded = !builtinFavicon().empty();
}  // namespace

void serveRobotsTxt(Request& r, ResponseWriter& w, const std::string& siteURL) {
  // Trailing slashes go so that the Sitemap line has a single one before sitemap.xml; an empty
  // siteURL leaves just "/sitemap.xml".
  std::string base = siteURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string body =
      "# Tilvar\n"
      "User-agent: *\n"
      "Allow: /\n"
      "Disallow: /admin\n"
      "Disallow: /api/\n"
      "Disallow: /user/\n"
      "Disallow: /install\n"
      "Disallow: /share/\n"
      "\n"
      "Sitemap: " +
      base + "/sitemap.xml\n";
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // HEAD gets the length that GET would send, but no body.
  if (r.method == "HEAD") {
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    return;
  }
  w.writeHeader(200);
  w.write(body);
}

void serveFavicon(Request& r, ResponseWriter& w, const std::string& root, const FileRouteHooks& hooks) {
  if (hooks.serveCustomFavicon && hooks.serveCustomFavicon(r, w)) return;
  std::string file = joinRoot(root, "static/favicon.ico");
  struct stat st;
  // A directory or a missing file falls through to the built-in image.
  if (::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    w.header().set("Cache-Control", "public, max-age=86400");
    platform::http::serveFile(r, w, file);
    return;
  }
  w.header().set("Content-Type", "image/png");
  w.header().set("Cache-Control", "public, max-age=86400");
  if (r.method == "HEAD") {
    w.header().set("Content-Length", std::to_string(builtinFavicon().size()));
    w.writeHeader(200);
    return;
  }
  w.writeHeader(200);
  w.write(builtinFavicon());
}

void registerStaticRoutes(platform::http::Router& rt, const std::string& root, const FileRouteHooks& hooks) {
  using platform::http::fileServer;
  using platform::http::stripPrefix;
  // stripPrefix cuts "/static" off, so the file server sees the path relative to its folder.
  rt.handle("/static/", stripPrefix("/static", fileServer(joinRoot(root, "static"))));
  rt.handle("/assets/", stripPrefix("/assets", fileServer(joinRoot(root, "template/default/assets"))));
  rt.handle("/language/", hooks.serveLanguagePackAsset ? hooks.serveLanguagePackAsset : answerMissing);
  rt.handle("/cache/", [](Request&, ResponseWriter& w) { platform::http::error(w, "forbidden", 403); });
  // root and hooks are captured by value because the handler outlives this call.
  rt.handle("GET /favicon.ico", [root, hooks](Request& r, ResponseWriter& w) { serveFavicon(r, w, root, hooks); });
  // siteURL is called on each request, so a changed setting shows without registering the routes
  // again.
  rt.handle("GET /robots.txt", [siteURL = hooks.siteURL](Request& r, ResponseWriter& w) {
    serveRobotsTxt(r, w, siteURL ? siteURL() : std::string());
  });
  rt.handle("GET /sitemap.xml", hooks.sitemapXML ? hooks.sitemapXML : answerMissing);
}

}  // namespace core
