#pragma once
// Install mode's handler of "/" and the page shown once the lock exists but the
// process has not been restarted into installed mode.
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace install {

// "/" without the lock: 302 to /install; with it: the restart-required page;
// any other path: 404 "404 page not found".
void HandleInstallModeRoot(platform::http::Request& r, platform::http::ResponseWriter& w);

// 503, Cache-Control no-store, a small HTML page asking for a restart (English for
// "en", Chinese otherwise).
void ServeInstallRestartRequired(platform::http::Request& r, platform::http::ResponseWriter& w);

// The cookie tl_install_lang, else the cookie lang, else the product's default
// locale, else "en" (each normalised by InstallLangFolder).
std::string resolveRestartPromptLang(const platform::http::Request* r);

}  // namespace install
