/*
 * Serves the wizard page and its language data. HandleInstallPage reads the HTML file anew for a
 * request, and fillInstallPage puts the packs, the language list and the current code into marked
 * places, so the page arrives with its texts. HandleInstallI18n and HandleInstallLanguages give
 * packs and list as JSON. Cookies and other headers are set before the status and body are
 * written.
 */
#include "install/page.h"

#include "core/install_lock.h"
#include "install/install_i18n.h"
#include "install/install_lang.h"
#include "install/install_mode.h"
#include "install/lock.h"
#include "install/wizard_json.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace install {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

constexpr const char* kPagePath = "./install/index.html";

// Three of the markers include their placeholder value, an empty object or an empty string, so the
// JSON replaces both. kLangsMarker has none, because its list may hold varying content and is
// found by its brackets.
constexpr std::string_view kI18nMarker = "/*__TL_INSTALL_I18N__*/{}";
constexpr std::string_view kI18nEnMarker = "/*__TL_INSTALL_I18N_EN__*/{}";
constexpr std::string_view kLangsMarker = "/*__TL_INSTALL_LANGS__*/";
constexpr std::string_view kLangMarker = "/*__TL_INSTALL_LANG__*/\"\"";

std::string trimSpace(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void replaceFirst(std::string& page, std::string_view what, std::string_view with) {
  auto at = page.find(what);
  if (at != std::string::npos) page.replace(at, what.size(), with);
}

Json bundleJSON(const InstallBundle& b) {
  Json j = Json::object();
  for (const auto& [k, v] : b) j[k] = v;
  return j;
}

Json languageList() {
  Json list = Json::array();
  for (const auto& code : ListInstallLanguages()) {
    std::string label = InstallTr(code, "lang.label", "");
    // A pack whose lang.label is missing or blank is listed under its code.
    list.push_back({{"code", code}, {"label", label.empty() ? code : label}});
  }
  return list;
}

}  // namespace

std::string fillInstallPage(std::string page, std::string_view packJSON, std::string_view enPackJSON,
                            std::string_view langsJSON, std::string_view langJSON) {
  replaceFirst(page, kI18nMarker, packJSON);
  replaceFirst(page, kI18nEnMarker, enPackJSON);
  // Every "marker[ ... ]" (up to the first "]") gets the list; the marker stays.
  std::string replacement = std::string(kLangsMarker) + std::string(langsJSON);
  std::size_t from = 0;
  while ((from = page.find(kLangsMarker, from)) != std::string::npos) {
    std::size_t open = from + kLangsMarker.size();
    // Without a "[" right after the marker, or without a later "]", this place is left as it is
    // and the search goes on behind the marker.
    std::size_t close = open < page.size() && page[open] == '[' ? page.find(']', open + 1) : std::string::npos;
    if (close == std::string::npos) {
      from = open;
      continue;
    }
    page.replace(from, close + 1 - from, replacement);
    // The replacement begins with the marker itself, so the search must resume behind it or it
    // would find the same place for ever.
    from += replacement.size();
  }
  replaceFirst(page, kLangMarker, langJSON);
  return page;
}

void HandleInstallPage(Request& r, ResponseWriter& w) {
  if (core::IsInstalled()) return ServeInstallRestartRequired(r, w);
  if (!ensureInstallWizardAllowed(w, r)) return;

  std::string lang = ResolveInstallLang(&r);
  // A language given in the query is remembered in the cookie when its pack exists, so later
  // requests without the parameter keep it.
  if (std::string q = trimSpace(r.query().get("lang")); !q.empty()) {
    SetInstallLangCookie(w, r, q);
    lang = InstallLangFolder(q);
  }

  auto page = platform::fs::ReadFile(kPagePath);
  if (!page) {
    platform::log::printf("[install] failed to read install page: {}", page.error().message);
    return platform::http::error(w, "Install page not found", 404);
  }

  // A pack that fails to load costs only the texts: "{}" goes into the page, which is still
  // served.
  std::string packJSON = "{}";
  if (auto b = LoadInstallBundle(lang); b) {
    packJSON = platform::json::Marshal(bundleJSON(*b));
  } else {
    platform::log::printf("[install] failed to preload install i18n ({}): {}", lang, b.error().message);
  }
  std::string enJSON = "{}";
  if (auto b = LoadInstallBundle("en"); b) enJSON = platform::json::Marshal(bundleJSON(*b));
  std::string langsJSON = platform::json::Marshal(languageList());
  // Marshal adds the quotes, so the code en goes in as "en" where the marker's empty string stood.
  std::string langJSON = platform::json::Marshal(Json(lang));

  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(fillInstallPage(std::move(*page), packJSON, enJSON, langsJSON, langJSON));
}

void HandleInstallI18n(Request& r, ResponseWriter& w) {
  if (r.method != "GET") return methodNotAllowed(w);
  std::string q = trimSpace(r.query().get("lang"));
  std::string lang = q.empty() ? ResolveInstallLang(&r) : InstallLangFolder(q);
  SetInstallLangCookie(w, r, lang);
  // A code without a pack yields the first pack, so the 404 means that no pack exists or the
  // chosen one could not be read or parsed.
  auto b = LoadInstallBundle(lang);
  if (!b) return platform::http::error(w, "install language pack not found", 404);
  w.header().set("Cache-Control", "public, max-age=300");
  writeInstallJSONUTF8(w, bundleJSON(*b));
}

void HandleInstallLanguages(Request& r, ResponseWriter& w) {
  if (r.method != "GET") return methodNotAllowed(w);
  // "default" is the language resolved for this request from query, cookie and product default,
  // not a fixed value.
  writeInstallJSONUTF8(w, {{"success", true}, {"data", {{"languages", languageList()}, {"default", ResolveInstallLang(&r)}}}});
}

}  // namespace install
