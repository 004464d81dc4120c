#pragma once
// Login sessions: the wq_token / wq_uid / wq_uname cookies name a user and carry a random
// token; the user's tl_users row holds the token's SHA-256 digest and its expiry. A user has
// one session at a time (each sign-in replaces the stored digest).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace core {

struct SessionUser {
  int64_t ID = 0;
  std::string Username;
  std::string Email;  // "" when NULL
  int Role = 0;       // 1 administrator, 2 user
};

inline constexpr int64_t kSessionRememberSec = 2592000;  // 30 days
inline constexpr int64_t kSessionDefaultSec = 86400;     // 1 day

// The signed-in user of the request, or nullopt. Runs one query per call (no cache); an
// expired token is cleared in the row.
std::optional<SessionUser> GetSessionUser(const platform::http::Request& r);
bool isAdmin(const SessionUser& u);

// 32 random bytes in URL-safe base64 with padding (44 characters).
std::string generateToken();
// The stored form of a token: SHA-256 of its text, URL-safe base64 with padding.
std::string tokenDigest(std::string_view token);
// True over TLS or when X-Forwarded-Proto says https (any case, blanks around ignored).
bool cookieSecure(const platform::http::Request* r);

// The wq_uname value: the user name percent-encoded, so no name can break the Set-Cookie
// line (";", CR/LF, quotes, non-ASCII); names of [A-Za-z0-9_.~-] stay as they are.
std::string encodeSessionName(std::string_view name);
// The reverse; a value that does not decode is taken as it stands.
std::string decodeSessionName(std::string_view value);

void setAuthCookies(platform::http::ResponseWriter& w, const platform::http::Request& r, int64_t userID,
                    std::string_view username, std::string_view token, int64_t lifetimeSec);
// Starts a session for a verified user: a new token in the row and the three cookies.
// False (and no cookies) when the token could not be stored: the browser would
// otherwise hold a session that no later request accepts.
bool performLoginSession(platform::http::ResponseWriter& w, const platform::http::Request& r, int64_t userID,
                         std::string_view username, bool remember);
// Clears the stored token of the user.
void clearServerSession(int64_t userID);
// Deletes the three cookies in the browser.
void clearAuthCookies(platform::http::ResponseWriter& w);

}  // namespace core
