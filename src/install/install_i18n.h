#pragma once
// The wizard's own language packs, language/<code>/install.json, apart from the site's
// packs (which install mode never loads), and the wizard language of a request.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_body.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace install {

using InstallBundle = std::map<std::string, std::string>;

inline constexpr const char* kInstallLangCookie = "tl_install_lang";

// True when the normalised code names a folder whose install.json exists.
bool installLangPackExists(std::string_view code);
// Codes of ./language/* with a pack, normalised, unique, sorted.
std::vector<std::string> ListInstallLanguages();
// Query lang, cookie tl_install_lang, the product default locale, the first pack,
// else "zh-cn"; the first one with a pack wins. r may be null.
std::string ResolveInstallLang(const platform::http::Request* r);
// Sets tl_install_lang (one year, Lax, readable by the page) when the code's pack exists;
// Secure when r came over https, as the session cookies.
void SetInstallLangCookie(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view code);
// The pack of the code (the first pack when the code has none), cached for the
// life of the process; failures are not cached.
platform::Result<InstallBundle> LoadInstallBundle(std::string_view code);
// The pack's trimmed value of key, or fallback.
std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback);
// The wizard's texts "install.server.<key>" in the request's wizard language (English when
// that pack lacks one), for the JSON body decoder. r may be null.
core::Translate installServerTexts(const platform::http::Request* r);
// A flat JSON object of texts.
platform::Result<InstallBundle> loadJSONMap(const std::string& path);

// Forgets every cached pack (tests).
void resetInstallBundleCache();

}  // namespace install
