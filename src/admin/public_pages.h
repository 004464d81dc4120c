#pragma once
// The public pages (help, terms, privacy, contact, about and the custom pages): the title
// and body of a page in one language come from language/<locale>/public/<stem>.json, which
// ships with the pack, overlaid by cache/public_pages/<locale>/<stem>.json, which the
// site-pages admin page writes. Nothing is cached: every view reads the files.
#include <map>
#include <string>
#include <string_view>

#include "platform/html/sanitize.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace admin {

using PageContent = std::map<std::string, std::string>;

inline constexpr const char* kPageTitleKey = "page.title";
inline constexpr const char* kPageBodyKey = "page.body";

// The one cleaner of administrator HTML (page bodies, compliance and announcement bodies).
inline std::string SanitizePublicPageHTML(std::string_view html) { return platform::html::Sanitize(html); }

// A built-in stem (trimmed, exact) or the stem of a custom page.
bool IsPublicPageOverlayStem(std::string_view stem);
// "/help" for a built-in stem (trimmed), "/" + stem for a custom page, else "/".
std::string PublicPagePathForStem(std::string_view stem);
// cache/public_pages/<locale>/<stem>.json; "" when the locale does not normalise or the
// stem is not a public page stem written in lower case (no file name is made from it).
std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem);

PageContent loadPublicPageLanguageFile(std::string_view locale, std::string_view stem);
PageContent readPublicPageOverlayFile(std::string_view locale, std::string_view stem);
// Language file overlaid by the overlay; both texts blank falls back to the fallback
// locale's content. Always holds both page keys for a public page stem.
PageContent EffectivePublicPageContent(std::string_view locale, std::string_view stem);
bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem);
platform::Result<void> SavePublicPageOverlay(std::string_view locale, std::string_view stem, const PageContent& values);
platform::Result<void> DeletePublicPageOverlay(std::string_view locale, std::string_view stem);

void handlePublicSitePage(platform::http::ResponseWriter& w, platform::http::Request& r, std::string_view stem);
void HandlePublicHelp(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandlePublicTerms(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandlePublicPrivacy(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandlePublicContact(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandlePublicAbout(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /{stem}: a custom page, else the themed 404.
void HandlePublicCustomSitePage(platform::http::Request& r, platform::http::ResponseWriter& w);

void registerPublicPageRoutes(platform::http::Router& rt);

}  // namespace admin
