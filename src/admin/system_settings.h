#pragma once
// The system settings page: site name and texts, site address, registration, languages,
// and on the same form both logos.
#include <optional>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/result.h"
#include "platform/view/value.h"

namespace admin {

void HandleAdminSettingsSystem(platform::http::Request& r, platform::http::ResponseWriter& w);
void registerSystemSettingsRoutes(platform::http::Router& rt);

// Checks the system fields, stores them, then the logo fields in a second update.
platform::Result<void> saveAdminSystemSettings(platform::http::Request& r);

struct SiteSystemSettings {
  std::string name;
  std::string keywords;
  std::string description;
  bool registerEnabled = true;
  std::string siteURL;
  std::optional<bool> footerShowDevVersion;
  std::string languageDefault;
  bool enableSwitch = false;
  std::vector<std::string> available;
};
platform::Result<void> SaveSiteSystemSettings(const SiteSystemSettings& s);

// The administrator's OAuth2 sign-on binding for the page (OAuthReady, OAuthLinked,
// OAuthProvider, OAuthBindOk, OAuthErrMsg), as the user area shows it.
void attachAdminOAuthBindData(platform::view::Map& data, int64_t userID, const platform::http::Request& r);

}  // namespace admin
