#pragma once
// The two requests of a completed authorization: code for token, token for the user's claims.
#include <cstdint>
#include <string>

#include "core/config_types.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace user {

struct oauthTokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
};

struct oauthUserClaims {
  std::string Sub;
  std::string PreferredUsername;
  std::string Email;
  bool EmailVerified = false;  // the provider's email_verified claim is true
};

platform::Result<oauthTokenResponse> oauthExchangeCode(const core::OAuth2Config& o, const std::string& code);
platform::Result<oauthUserClaims> oauthFetchUserinfo(const core::OAuth2Config& o, const std::string& accessToken);

// The text of a claim value: strings trimmed, integers exactly, other numbers in their
// shortest form, true/false, "" for null or missing.
std::string claimText(const platform::json::Json* v);

}  // namespace user
