/*
 * Decides who may open an owner's share pages. HasSharePageAccess loads the stored hash first and
 * asks for nothing more when it is empty; otherwise it wants a cookie whose token names that
 * owner. The token is the owner id and an expiry signed with a key derived from the site item
 * secret, so no unlocked visit is stored on the server. SignShareAccessToken and
 * VerifyShareAccessToken must agree on the key and the field order.
 */
#include "user/share_access.h"

#include <ctime>

#include <fmt/format.h>

#include "core/session.h"
#include "monitor/monitor_ref.h"
#include "monitor/share_token.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"
#include "user/password.h"

namespace user {

namespace {

// Fixed for the life of the site: changing it ends every unlocked visit.
constexpr char kShareAccessKeyLabel[] = "tilvar/share-access/v1:";
// sizeof counts the closing NUL, which is left out of the key material; an edit that changes the
// label's length stops the build.
static_assert(sizeof(kShareAccessKeyLabel) - 1 == 23);

// Must not exceed the limit in password.cpp, or a password accepted here would be refused there
// when it is hashed.
constexpr std::size_t kBcryptMaxBytes = 72;

// The length is passed explicitly because a key byte may be zero.
std::string keyText(const std::array<std::uint8_t, 32>& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

platform::Result<std::string> LoadUserAlertDetailPasswordHash(platform::db::Database* db, std::int64_t userID) {
  if (db == nullptr || userID <= 0) return std::string();
  auto v = db->GetOnePrepared("SELECT alert_detail_password FROM tl_users WHERE id=?", {userID});
  // An error stays an error: returning "" here would read as "no password set" and open the pages.
  if (!v) return std::unexpected(v.error());
  return platform::text::TrimSpace(platform::db::toString(*v));
}

platform::Result<void> ValidateAlertDetailPasswordPlain(std::string_view plainIn) {
  std::string plain = platform::text::TrimSpace(plainIn);
  if (plain.empty()) return platform::fail("empty password");
  std::size_t n = platform::text::RuneCount(plain);
  // Characters, not bytes: 18 four-byte characters make 72 bytes and pass, 19 make 76 and fail the
  // next test.
  if (n < 2 || n > 20) return platform::fail("invalid password length");
  // 20 characters may exceed what bcrypt reads; such a password is refused, not cut short.
  if (plain.size() > kBcryptMaxBytes) return platform::fail(std::string(kDetailPasswordTooLong));
  return {};
}

bool VerifyAlertDetailPassword(std::string_view hashIn, std::string_view plainIn) {
  std::string hash = platform::text::TrimSpace(hashIn);
  std::string plain = platform::text::TrimSpace(plainIn);
  if (hash.empty() || plain.empty()) return false;
  return VerifyPassword(hash, plain);
}

std::array<std::uint8_t, 32> shareAccessSigningKeyFor(std::string_view itemSecret) {
  std::string material(kShareAccessKeyLabel, sizeof(kShareAccessKeyLabel) - 1);
  material += itemSecret;
  return platform::crypto::sha256(material);
}

std::array<std::uint8_t, 32> shareAccessSigningKey() { return shareAccessSigningKeyFor(monitor::SiteItemSecret()); }

std::string SignShareAccessToken(std::int64_t ownerID, std::int64_t expiry) {
  return monitor::SignToken(keyText(shareAccessSigningKey()), {fmt::format("{}", ownerID), fmt::format("{}", expiry)});
}

std::optional<std::int64_t> VerifyShareAccessToken(std::string_view token) {
  auto f = monitor::VerifySignedToken(keyText(shareAccessSigningKey()), token, 2);
  if (!f) return std::nullopt;
  std::int64_t owner = monitor::tokenInt((*f)[0]);
  std::int64_t exp = monitor::tokenInt((*f)[1]);
  // A token is still good in the very second it expires: with expiry 1000 it passes at 1000 and
  // fails at 1001.
  if (owner <= 0 || exp < static_cast<std::int64_t>(std::time(nullptr))) return std::nullopt;
  return owner;
}

void SetShareAccessCookie(platform::http::ResponseWriter& w, const platform::http::Request& r,
                          std::int64_t ownerID) {
  platform::http::Cookie c{
      .name = std::string(kShareAccessCookie),
      .value = SignShareAccessToken(ownerID, static_cast<std::int64_t>(std::time(nullptr)) + kShareAccessLifetimeSec),
      .path = std::string(1, '/'),
      .maxAge = static_cast<int>(kShareAccessLifetimeSec),
      .secure = core::cookieSecure(&r),
      .httpOnly = true,
      .sameSite = platform::http::SameSite::Lax};
  platform::http::setCookie(w, c);
}

bool HasSharePageAccess(const platform::http::Request& r, platform::db::Database* db, std::int64_t ownerID) {
  if (ownerID <= 0) return false;
  auto hash = LoadUserAlertDetailPasswordHash(db, ownerID);
  if (!hash) return false;
  if (hash->empty()) return true;
  auto c = r.cookie(kShareAccessCookie);
  if (!c || c->value.empty()) return false;
  auto owner = VerifyShareAccessToken(c->value);
  // The cookie holds a single owner, so unlocking a second owner's pages replaces the first.
  return owner && *owner == ownerID;
}

}  // namespace user
