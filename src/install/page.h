#pragma once
// The wizard page (install/index.html with its four placeholders filled) and the
// JSON endpoints of its language packs.
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace install {

// GET /install
void HandleInstallPage(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /api/install/i18n
void HandleInstallI18n(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /api/install/languages
void HandleInstallLanguages(platform::http::Request& r, platform::http::ResponseWriter& w);

// The page's text with the placeholders replaced by the given JSON texts. Replacement
// is literal: nothing in the inserted texts is read as a pattern.
std::string fillInstallPage(std::string page, std::string_view packJSON, std::string_view enPackJSON,
                            std::string_view langsJSON, std::string_view langJSON);

}  // namespace install
