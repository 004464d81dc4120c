#pragma once
// The alert-detail password that guards an owner's public share pages, and the signed
// share-access cookie a correct password earns (24 hours, one owner at a time).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace user {

inline constexpr std::string_view kShareAccessCookie = "tl_share_access";
inline constexpr std::int64_t kShareAccessLifetimeSec = 86400;

// The owner's stored bcrypt hash, trimmed; "" without a database, for ids below 1, for a
// user without a row or without a password.
platform::Result<std::string> LoadUserAlertDetailPasswordHash(platform::db::Database* db, std::int64_t userID);

// After trimming: "empty password", 2 to 20 characters else "invalid password length", and at
// most 72 bytes (bcrypt reads no further) else "password too long".
platform::Result<void> ValidateAlertDetailPasswordPlain(std::string_view plain);
inline constexpr std::string_view kDetailPasswordTooLong = "password too long";

// Both trimmed; false when either is empty; otherwise the bcrypt comparison.
bool VerifyAlertDetailPassword(std::string_view hash, std::string_view plain);

// SHA-256 of a fixed label of its own followed by the site item secret.
std::array<std::uint8_t, 32> shareAccessSigningKey();
// The same for a given item secret.
std::array<std::uint8_t, 32> shareAccessSigningKeyFor(std::string_view itemSecret);
std::string SignShareAccessToken(std::int64_t ownerID, std::int64_t expiry);
// The owner when the signature matches, the owner is above 0 and the expiry has not passed.
std::optional<std::int64_t> VerifyShareAccessToken(std::string_view token);

// tl_share_access for the owner: Path=/; Max-Age=86400; HttpOnly; SameSite=Lax; and Secure when
// the request came over https, as the session cookies.
void SetShareAccessCookie(platform::http::ResponseWriter& w, const platform::http::Request& r,
                          std::int64_t ownerID);
// True when the owner has no detail password, or the request carries a valid cookie for
// that owner. A database error counts as no access.
bool HasSharePageAccess(const platform::http::Request& r, platform::db::Database* db, std::int64_t ownerID);

}  // namespace user
