#pragma once
// What references and share links read from the site configuration.
#include <string>

#include "platform/result.h"

namespace monitor::siteconfig {

// False before the configuration is loaded.
bool loaded();
// app.item_url_secret of the merged configuration (untrimmed); "" without one.
std::string itemSecret();
// Stores the secret only while the stored one is still blank, then saves config.json.
platform::Result<void> storeItemSecretIfBlank(const std::string& secret);
// SiteURL(): admin.site_url, else the loopback address with the server port.
std::string siteURL();

}  // namespace monitor::siteconfig
