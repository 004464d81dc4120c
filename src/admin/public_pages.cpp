/*
 * Serves the public text pages and stores the administrator's edits to them. A view goes from its
 * route to handlePublicSitePage, which gets the merged texts from EffectivePublicPageContent,
 * sanitises the body and renders the page. Saving and deleting touch the overlay file alone, so
 * the language file's text shows again once the overlay is gone. File names are made from a stem
 * checked by fileStem and a locale passed through NormalizeLocale; if either comes back empty, the
 * path or the content is empty too. Saves and removals share a mutex, while readers do not take
 * it.
 */
#include "admin/public_pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "admin/compliance.h"
#include "admin/site_pages.h"
#include "core/i18n.h"
#include "core/middleware.h"
#include "core/page_data.h"
#include "platform/fs/file_cache.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace admin {

namespace {

using platform::text::TrimSpace;

std::mutex g_overlayMu;  // saves and removals run one at a time

bool builtinStem(std::string_view s) {
  const auto& b = core::builtinPublicPageStems();
  return std::find(b.begin(), b.end(), s) != b.end();
}

// A stem that may name a file: lower-case letters, digits and hyphens, starting with a letter.
bool fileSafeStem(std::string_view s) {
  // One letter plus 1 to 31 further characters, so 2 to 32 in all: "a" is refused, "a1" passes. No
  // dot or slash gets through, so a stem cannot point into another folder.
  static const RE2 re("^[a-z][a-z0-9-]{1,31}$");
  return RE2::FullMatch(s, re);
}

// The stem as files and paths use it, or "" when it is not a public page written in lower case.
std::string fileStem(std::string_view stem) {
  // Both tests are needed: the pattern keeps the name fit for a file, the second limits it to the
  // site's pages. Spaces around it are dropped: " help " gives "help", but "Help" gives "".
  std::string s = TrimSpace(stem);
  if (!fileSafeStem(s) || !IsPublicPageOverlayStem(s)) return "";
  return s;
}

// One JSON object whose values are all strings; anything else counts as empty.
PageContent parseContent(std::string_view text) {
  PageContent out;
  auto doc = platform::json::Parse(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    // One value of another type also drops the keys collected so far, so a page is not shown
    // half-read.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

void addMissingKeys(PageContent& m) {
  m.try_emplace(kPageTitleKey);
  m.try_emplace(kPageBodyKey);
}

bool blank(const PageContent& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() || platform::text::TrimSpaceView(it->second).empty();
}

}  // namespace

bool IsPublicPageOverlayStem(std::string_view stem) {
  std::string s = TrimSpace(stem);
  return builtinStem(s) || IsCustomPublicPageStem(s);
}

std::string PublicPagePathForStem(std::string_view stem) {
  std::string s = TrimSpace(stem);
  if (builtinStem(s)) return "/" + s;
  if (IsPublicPageOverlayStem(stem)) return "/" + std::string(stem);
  return "/";
}

std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem) {
  std::string loc = core::NormalizeLocale(locale);
  std::string s = fileStem(stem);
  if (loc.empty() || s.empty()) return "";
  return "cache/public_pages/" + loc + "/" + s + ".json";
}

namespace {
// Page texts and overlays are read on every view; an edited file shows at the next one.
platform::fs::FileCache& pageFiles() {
  static platform::fs::FileCache cache;
  return cache;
}
}  // namespace

PageContent loadPublicPageLanguageFile(std::string_view locale, std::string_view stem) {
  std::string loc = core::NormalizeLocale(locale);
  std::string s = fileStem(stem);
  if (loc.empty() || s.empty()) return {};
  auto text = pageFiles().read(core::localeDir() + "/" + loc + "/public/" + s + ".json");
  // Pack files are read as they are: a byte-order mark makes the file unusable.
  if (!text || text->starts_with("\xEF\xBB\xBF")) return {};
  return parseContent(*text);
}

PageContent readPublicPageOverlayFile(std::string_view locale, std::string_view stem) {
  std::string path = PublicPageOverlayPath(locale, stem);
  if (path.empty()) return {};
  auto text = pageFiles().read(path);
  if (!text) return {};
  std::string_view t = *text;
  // Unlike a language file, an overlay may start with a byte-order mark; its three bytes are cut
  // off before parsing.
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  return parseContent(t);
}

PageContent EffectivePublicPageContent(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return {};
  PageContent m = loadPublicPageLanguageFile(locale, stem);
  // Overlay keys win even when blank. SavePublicPageOverlay writes both keys, so a saved empty
  // title hides the language file's title as long as the body has text.
  for (auto& [k, v] : readPublicPageOverlayFile(locale, stem)) m[k] = v;
  addMissingKeys(m);
  // One non-blank text is enough to stay in this language: a page with a title and no body does
  // not borrow a body from the fallback.
  if (!blank(m, kPageTitleKey) || !blank(m, kPageBodyKey)) return m;
  std::string fallback = core::FallbackLocale();
  // This is the fallback locale already, so the steps below would read the same files again.
  if (core::NormalizeLocale(locale) == fallback) return m;
  // Overwrites the blank texts, first from the fallback's language file and then from its overlay,
  // the same precedence as above.
  for (auto& [k, v] : loadPublicPageLanguageFile(fallback, stem)) m[k] = v;
  for (auto& [k, v] : readPublicPageOverlayFile(fallback, stem)) m[k] = v;
  addMissingKeys(m);
  return m;
}

bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem) {
  std::string path = PublicPageOverlayPath(locale, stem);
  if (path.empty()) return false;
  auto st = platform::fs::Stat(path);
  return st && !st->is_dir;
}

platform::Result<void> SavePublicPageOverlay(std::string_view locale, std::string_view stem,
                                             const PageContent& values) {
  if (!IsPublicPageOverlayStem(stem) || fileStem(stem).empty()) return platform::fail("invalid public page stem");
  if (core::NormalizeLocale(locale).empty()) return platform::fail("invalid language folder");
  auto value = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : TrimSpace(it->second);
  };
  std::string title = value(kPageTitleKey);
  if (platform::text::RuneCount(title) > 120) return platform::fail("title too long");
  std::string body = SanitizePublicPageHTML(value(kPageBodyKey));
  // The title limit counts characters, this one counts bytes after sanitising: 20000 two-byte
  // letters make 40000 bytes and are refused.
  if (body.size() > 32000) return platform::fail("body too long");

  std::string path = PublicPageOverlayPath(locale, stem);
  platform::json::Json doc = {{kPageTitleKey, title}, {kPageBodyKey, body}};
  std::lock_guard lk(g_overlayMu);
  // Cuts off the file name: "cache/public_pages/en/help.json" gives the folder
  // "cache/public_pages/en". The path is not empty here, because stem and locale were checked
  // above.
  if (auto r = platform::fs::MkdirAll(path.substr(0, path.rfind('/')), 0755); !r) return r;
  return platform::fs::WriteFileAtomic(path, platform::json::MarshalIndent(doc, "", "  "), 0644);
}

platform::Result<void> DeletePublicPageOverlay(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem) || fileStem(stem).empty()) return platform::fail("invalid public page stem");
  std::string path = PublicPageOverlayPath(locale, stem);
  if (path.empty()) return {};  // no such language folder: nothing was ever written there
  std::lock_guard lk(g_overlayMu);
  // A file that is already gone counts as success, so deleting twice gives the same result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::fail(std::strerror(errno));
  return {};
}

void handlePublicSitePage(platform::http::ResponseWriter& w, platform::http::Request& r, std::string_view stem) {
  // The request path must equal the page's own path. So "/foo/" gets the 404, although
  // HandlePublicCustomSitePage strips the slashes and passes "foo".
  if (!IsPublicPageOverlayStem(stem) || r.path != PublicPagePathForStem(stem)) return core::renderNotFound(w, r);
  PageContent content = EffectivePublicPageContent(core::CurrentLocale(), stem);
  std::string title = TrimSpace(content[kPageTitleKey]);
  // Sanitised on output too, because language files and overlays edited by hand do not go through
  // SavePublicPageOverlay.
  std::string body = SanitizePublicPageHTML(content[kPageBodyKey]);
  if (TrimSpace(stem) == "privacy") body = ApplyComplianceToPrivacyBody(body);
  if (title.empty()) title = std::string(stem);

  platform::view::Map data;
  data["SitePageStem"] = platform::view::Value(std::string(stem));
  core::TemplateData d = core::baseTemplateData(&r, title, "site_page", std::move(data));
  d.Keywords = title;
  d.Description = title;
  d.SitePageTitle = title;
  d.SitePageBodyHTML = body;
  core::renderHTML(w, "public/site_page.html", std::move(d));
}

void HandlePublicHelp(platform::http::Request& r, platform::http::ResponseWriter& w) {
  handlePublicSitePage(w, r, "help");
}
void HandlePublicTerms(platform::http::Request& r, platform::http::ResponseWriter& w) {
  handlePublicSitePage(w, r, "terms");
}
void HandlePublicPrivacy(platform::http::Request& r, platform::http::ResponseWriter& w) {
  handlePublicSitePage(w, r, "privacy");
}
void HandlePublicContact(platform::http::Request& r, platform::http::ResponseWriter& w) {
  handlePublicSitePage(w, r, "contact");
}
void HandlePublicAbout(platform::http::Request& r, platform::http::ResponseWriter& w) {
  handlePublicSitePage(w, r, "about");
}

void HandlePublicCustomSitePage(platform::http::Request& r, platform::http::ResponseWriter& w) {
  std::string_view p = platform::text::TrimSpaceView(r.path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Only the stem as the site writes it: another letter case gets the 404.
  if (p.empty() || p.find('/') != std::string_view::npos || builtinStem(p) || fileStem(p) != p ||
      !IsPublicPageOverlayStem(p))
    return core::renderNotFound(w, r);
  handlePublicSitePage(w, r, p);
}

void registerPublicPageRoutes(platform::http::Router& rt) {
  rt.handle("GET /help", HandlePublicHelp);
  rt.handle("GET /terms", HandlePublicTerms);
  rt.handle("GET /privacy", HandlePublicPrivacy);
  rt.handle("GET /contact", HandlePublicContact);
  rt.handle("GET /about", HandlePublicAbout);
  // The pattern fits "/help" as well. The handler answers such a path with the 404, because the
  // built-in pages belong to the routes above.
  rt.handle("GET /{stem}", HandlePublicCustomSitePage);
}

}  // namespace admin
