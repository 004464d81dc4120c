#pragma once
// The OAuth2 authorization-code flow: its start, the flow cookies and the callback.
#include <string>
#include <string_view>

#include "core/config_types.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace user {

// Sets the flow cookies and redirects to the provider's authorize endpoint; the
// target after the flow is the request's ?redirect when it is a local path.
void startOAuthAuthorization(platform::http::ResponseWriter& w, const platform::http::Request& r,
                             std::string_view intent);

// GET /oauth/start (?intent=link, ?redirect) and GET /oauth/callback.
void HandleOAuthStart(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleOAuthCallback(platform::http::Request& r, platform::http::ResponseWriter& w);

// The page a linking flow returns to: the oauth_next cookie when it is a local path,
// else "/user/password".
std::string oauthLinkReturnPath(const platform::http::Request& r);

bool oauthCookieSecure(const core::OAuth2Config& o, const platform::http::Request& r);
void setOAuthFlowCookies(platform::http::ResponseWriter& w, const platform::http::Request& r,
                         const core::OAuth2Config& o, std::string_view state, std::string_view next,
                         std::string_view intent);
void clearOAuthFlowCookies(platform::http::ResponseWriter& w, const platform::http::Request& r,
                           const core::OAuth2Config& o);

}  // namespace user
