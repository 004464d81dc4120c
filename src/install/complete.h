#pragma once
// The last wizard step, POST /api/install: the first administrator, admin.username,
// admin.site_url and the site secret in config.json, the install lock, the migration
// records and the restart into installed mode.
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace install {

void HandleInstall(platform::http::Request& r, platform::http::ResponseWriter& w);

// Sets admin.username, admin.site_url (when siteURL normalises) and a new app.item_url_secret
// (when unset or a placeholder) in config.json of the working directory.
platform::Result<void> saveAdminConfigToFile(std::string_view username, std::string_view siteURL);

// "scheme://host/path/" of an absolute http(s) URL with a host; "" otherwise.
std::string NormalizeInstallSiteURL(std::string_view raw);
// The posted URL, else Origin, Referer, then the forwarded or Host header.
std::string ResolveInstallSiteURL(const platform::http::Request& r, std::string_view posted);

// n characters of the URL-safe base64 alphabet from the system's random source.
std::string generateRandomString(std::size_t n);
bool siteSecretNeedsGenerate(std::string_view stored);

}  // namespace install
