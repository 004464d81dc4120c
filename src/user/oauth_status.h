#pragma once
// What pages show about OAuth2 single sign-on: a user's link status, the link values
// of the own-password page, the messages of flow result codes, and the values that let
// the sign-in and registration pages offer the provider.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_types.h"
#include "platform/http/request.h"
#include "platform/json/json.h"
#include "platform/view/value.h"

namespace user {

struct OAuthStatus {
  bool ready = false;
  std::string provider;  // "" while not ready
  bool linked = false;
};

OAuthStatus oauthStatusForUser(int64_t userID);
platform::json::Json toJson(const OAuthStatus& s);

// OAuthReady, OAuthLinked, OAuthProvider, and with a request OAuthBindOk and OAuthErrMsg.
void attachOAuthBindPageData(platform::view::Map* data, int64_t userID, const platform::http::Request* r);

std::string oauthLinkErrMessage(std::string_view code);
// The message of ?err for the three flow codes of the sign-in page.
std::optional<std::string> oauthLoginErrKey(const platform::http::Request& r);
inline std::optional<std::string> oauthRegisterErrKey(const platform::http::Request& r) {
  return oauthLoginErrKey(r);
}

// Local sign-in / registration is on unless OAuth2 is ready and the switch turns it off.
bool localLoginOn(const core::Config& cfg);
bool localRegisterOn(const core::Config& cfg);

void appendOAuthHybridLoginData(platform::view::Map& data, const core::Config& cfg);
void appendOAuthHybridRegisterData(platform::view::Map& data, const core::Config& cfg);
void appendOAuthSessionProbe(platform::view::Map& data, const core::Config& cfg, const platform::http::Request& r);

}  // namespace user
