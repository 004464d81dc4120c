#pragma once
// Local accounts behind provider identities: sign-in lookup or creation, linking,
// unlinking and the link-status API.
#include <cstdint>
#include <string>

#include "core/config_types.h"
#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "user/oauth_client.h"

namespace user {

struct OAuthAccount {
  int64_t id = 0;
  std::string username;
};

// The active user of the identity; else, with trust_email_link and a verified provider
// e-mail, the active user of that e-mail (the identity is added); else a new account with
// the identity. An identity whose user is disabled ends the sign-in.
platform::Result<OAuthAccount> oauthFindOrCreateUser(const core::OAuth2Config& o, const oauthUserClaims& c,
                                                     const std::string& clientIP);
// "" on success, else "oauth_subject_taken", "oauth_already_linked" or "oauth_failed".
std::string oauthLinkForUser(const core::OAuth2Config& o, int64_t userID, const oauthUserClaims& c);

std::string oauthPlaceholderPassword();
std::string oauthSanitizeUsername(std::string_view name);
std::string oauthPickUsername(std::string_view preferred, std::string_view email, std::string_view subject);
platform::Result<std::string> oauthEnsureUsername(platform::db::Database& db, std::string name,
                                                  std::string_view subject);
platform::Result<int64_t> countUserOAuthLinks(int64_t userID);

// GET /api/user/oauth/status and POST /api/user/oauth/unlink.
void HandleAPIUserOAuthStatus(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAPIUserOAuthUnlink(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
