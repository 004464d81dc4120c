#pragma once
// The admin console's update check against the official hub: the version answer
// (cached once per local day), the notices relay and the dismissal of the prompt.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace hub {

// GET /admin/version-check, /admin/notices-proxy, /admin/version-dismiss.
void HandleAdminVersionCheck(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminNoticesProxy(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminVersionDismiss(platform::http::Request& r, platform::http::ResponseWriter& w);

// cache/install_ping.json
void MarkInstallPingSuccess();
bool InstallPingDoneToday();
// cache/install_ping_version_body.json (first 65536 bytes)
void CacheVersionCheckBody(std::string_view body);
std::string LoadCachedVersionCheckBody();

// cache/version_dismiss.json
struct versionDismissState {
  std::string dismissed_version;
  int64_t close_until = 0;
  int64_t updated_at = 0;
};
versionDismissState loadVersionDismissState();
void persistVersionDismiss(std::string_view type, std::string_view version);
void applyVersionDismissSuppress(platform::json::Json& data);

// The version answer as the console gets it: a data object gets suppress_prompt when the
// prompt is dismissed and is re-encoded with sorted keys; anything else goes out unchanged.
void writeVersionCheckJSON(platform::http::ResponseWriter& w, std::string_view body);

}  // namespace hub
