#pragma once
// What references and share links read from the site configuration.
#include <string>

#include "platform/result.h"

namespace monitor::siteconfig {

// False before the configuration is loaded.
bool loaded();
// app.item_url_secret as stored (untrimmed); "" without a configuration.
std::string itemSecret();
// Stores the secret only while the stored one is still blank; then saves config.json.
platform::Result<void> storeItemSecretIfBlank(const std::string& secret);
// The site's public base URL (admin.site_url, else the loopback address with the server port).
std::string siteURL();

// Until the configuration module is wired in, tests and start-up set these directly.
void setForTesting(bool loaded, std::string itemSecret, std::string siteURL);

}  // namespace monitor::siteconfig
