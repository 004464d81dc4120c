/*
 * Ties provider identities to local accounts through rows of tl_oauth_identities, which map a
 * provider and subject to a user id. Sign-in looks for that row first, then may attach the
 * identity to an account with the same e-mail, and otherwise creates a user and its identity
 * together. Linking adds a row for a user who is already known, and unlinking deletes it. The API
 * handlers check the method and then the session before they touch any of this.
 */
#include "user/oauth_accounts.h"

#include <ctime>

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/i18n.h"
#include "core/session.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"
#include "user/oauth_status.h"
#include "user/password.h"

namespace user {

namespace http = platform::http;
using platform::text::TrimSpace;

namespace {

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Unpadded URL-safe base64 of random bytes, so the text is about a third longer than the count
// asked for: 8 bytes give 11 characters, 28 give 38.
std::string randomURLText(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!platform::crypto::fillRandom(raw.data(), raw.size())) return {};
  return platform::crypto::base64RawURLEncode(raw);
}

bool nameTaken(platform::db::Database& db, const std::string& name) {
  auto row = db.GetRowPrepared("SELECT id FROM tl_users WHERE username = ? LIMIT 1", {name});
  return row && *row;
}

// Cuts to at most n characters.
std::string cutRunes(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n;) {
    // Whole decoded characters are copied, so a multi-byte one is never split at the cut.
    auto r = platform::text::DecodeRune(s, i);
    out.append(s.substr(i, r.size));
    i += r.size;
    ++count;
  }
  return out;
}

std::string trimUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A new account needs a password hash even though its user signs in through the provider.
// oauthFindOrCreateUser stores the hash of this text and does not return the text itself.
std::string oauthPlaceholderPassword() { return "oauth:" + randomURLText(28); }

// Keeps ASCII letters, digits and underscores, with their case, and turns the rest into
// underscores. For example "web..ops-é" maps to "web__ops__", collapses to "web_ops_" and is
// trimmed to "web_ops". The result can be empty, so callers check its length.
std::string oauthSanitizeUsername(std::string_view raw) {
  std::string s = TrimSpace(raw);
  std::string mapped;
  for (std::size_t i = 0; i < s.size();) {
    auto r = platform::text::DecodeRune(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The size test comes with the byte test so that a multi-byte character becomes one underscore
    // and not one for each byte.
    bool ascii = r.size == 1 && c < 0x80;
    if (ascii && (std::isalnum(c) || c == '_')) mapped += static_cast<char>(c);
    else mapped += '_';  // blanks, dots, hyphens and every other character
    i += r.size;
  }
  std::string collapsed;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i] == '_' && i + 1 < mapped.size() && mapped[i + 1] == '_') {
      collapsed += '_';
      ++i;
    } else {
      collapsed += mapped[i];
    }
  }
  std::string out = trimUnderscores(collapsed);
  if (out.size() > 32) out = out.substr(0, 32);  // ASCII only by now
  // The cut to 32 can leave an underscore at the end, so the ends are trimmed once more.
  return trimUnderscores(out);
}

// Takes the first candidate that has at least three characters after cleaning: the provider's
// name, then the part of the e-mail before the @, then a random name of 12 characters. With "ab"
// and an e-mail starting "ab.ops@", the first is too short and the result is "ab_ops".
std::string oauthPickUsername(std::string_view preferred, std::string_view email, std::string_view) {
  std::string p = oauthSanitizeUsername(preferred);
  if (platform::text::RuneCount(p) > 2) return p;
  if (!email.empty()) {
    std::string local = oauthSanitizeUsername(email.substr(0, email.find('@')));
    if (platform::text::RuneCount(local) > 2) return local;
  }
  return "u" + randomURLText(8);
}

// Tries the name itself and then the name with _1 to _79, and fails when all 80 are taken. The
// check does not reserve the name; it is claimed only by the caller's later insert.
platform::Result<std::string> oauthEnsureUsername(platform::db::Database& db, std::string name, std::string_view) {
  if (platform::text::RuneCount(name) < 3) name = "u" + randomURLText(8);
  for (int i = 0; i < 80; ++i) {
    std::string candidate = name;
    if (i > 0) {
      std::string suffix = "_" + std::to_string(i);
      // The base is shortened to make room for the suffix within 32 characters: a 32-character
      // name keeps 30 before "_1" and 29 before "_10".
      std::size_t keep = std::max<std::size_t>(32 - suffix.size(), 3);
      candidate = cutRunes(name, keep) + suffix;
    }
    if (!nameTaken(db, candidate)) return candidate;
  }
  return platform::fail("oauth username exhausted");
}

platform::Result<OAuthAccount> oauthFindOrCreateUser(const core::OAuth2Config& o, const oauthUserClaims& c,
                                                     const std::string& clientIP) {
  auto db = core::GetDB();
  if (!db) return platform::fail("db nil");
  std::string provider = o.ProviderOrDefault();

  // The identity is looked up before the e-mail, so a returning user reaches the same account even
  // after changing the address at the provider.
  auto known = db->GetRowPrepared(
      "SELECT u.id, u.username, u.status FROM tl_oauth_identities i INNER JOIN tl_users u ON u.id = i.user_id "
      "WHERE i.provider = ? AND i.subject = ?",
      {provider, c.Sub});
  // The outer result tells whether the query ran, the inner one whether a row was found. A failed
  // query must end here, or a known user would be taken for a new one.
  if (!known) return std::unexpected(known.error());
  if (*known) {
    // A disabled account keeps its identity; a fresh account would undo the ban.
    if (core::toInt64(**known, "status") != 1) return platform::fail("oauth user disabled");
    return OAuthAccount{core::toInt64(**known, "id"), core::toString(**known, "username")};
  }

  int64_t now = nowUnix();
  std::string email = TrimSpace(c.Email);
  bool emailTaken = false;
  if (!email.empty()) {
    // The column is trimmed and lowered in the query and the parameter in code, so stored
    // addresses match regardless of case or outer blanks.
    auto owner = db->GetRowPrepared(
        "SELECT id, username, status FROM tl_users WHERE email IS NOT NULL AND LOWER(TRIM(email)) = ? LIMIT 1",
        {platform::text::ToLower(email)});
    if (!owner) return std::unexpected(owner.error());
    emailTaken = owner->has_value();
    // Only an address the provider vouches for may reach an existing account.
    if (emailTaken && o.trust_email_link && c.EmailVerified && core::toInt64(**owner, "status") == 1) {
      // Adding the identity row makes the next sign-in match by provider and subject, without
      // needing the e-mail again.
      int64_t id = core::toInt64(**owner, "id");
      auto ins = db->InsertPrepared(
          "INSERT INTO tl_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
          {provider, c.Sub, id, now});
      if (!ins) return std::unexpected(ins.error());
      return OAuthAccount{id, core::toString(**owner, "username")};
    }
  }

  auto name = oauthEnsureUsername(*db, oauthPickUsername(c.PreferredUsername, email, c.Sub), c.Sub);
  if (!name) return std::unexpected(name.error());
  // Hashing is done before Begin, so the transaction is not held open while it runs.
  auto hash = HashPassword(oauthPlaceholderPassword());
  if (!hash) return std::unexpected(hash.error());
  auto pool = db->GetDB();
  if (!pool) return platform::fail("sql db nil");
  // The user and the identity are written in one transaction and take effect at Commit. An error
  // return in between skips the Commit, so no account is left that its identity cannot find.
  auto tx = pool->Begin();
  if (!tx) return std::unexpected(tx.error());
  // An address that already has an account is not stored twice.
  std::optional<std::string> storedEmail;
  if (!email.empty() && !emailTaken) storedEmail = email;
  // An absent storedEmail is written as NULL. Role 2 is an ordinary user here: the sign-in
  // callback sends only role 1 to the admin page.
  auto user = tx->Exec(
      "INSERT INTO tl_users (username, email, password, role, status, reg_ip, reg_time, last_ip, last_time, "
      "created_at, updated_at) VALUES (?, ?, ?, 2, 1, ?, ?, ?, ?, ?, ?)",
      {*name, storedEmail, *hash, clientIP, now, clientIP, now, now, now});
  if (!user) return std::unexpected(user.error());
  // The identity row refers to this id, so an insert that reports none cannot go on.
  if (user->lastInsertId <= 0) return platform::fail("lastInsertId");
  auto ident = tx->Exec("INSERT INTO tl_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
                        {provider, c.Sub, user->lastInsertId, now});
  if (!ident) return std::unexpected(ident.error());
  if (auto done = tx->Commit(); !done) return std::unexpected(done.error());
  return OAuthAccount{user->lastInsertId, *name};
}

// Attaches an identity to a user who is already signed in. The checks run from the identity to the
// user: who holds this subject, then whether this user already has another subject of the same
// provider. Database failures give "oauth_failed" throughout.
std::string oauthLinkForUser(const core::OAuth2Config& o, int64_t userID, const oauthUserClaims& c) {
  auto db = core::GetDB();
  if (userID <= 0 || TrimSpace(c.Sub).empty() || !db) return "oauth_failed";
  std::string provider = o.ProviderOrDefault();
  auto bound = db->GetRowPrepared("SELECT user_id FROM tl_oauth_identities WHERE provider = ? AND subject = ?",
                                  {provider, c.Sub});
  if (!bound) return "oauth_failed";
  // Linking the same identity to the same user again counts as success, so repeating the flow does
  // no harm.
  if (*bound) return core::toInt64(**bound, "user_id") == userID ? "" : "oauth_subject_taken";
  auto other = db->GetRowPrepared("SELECT id FROM tl_oauth_identities WHERE user_id = ? AND provider = ?",
                                  {userID, provider});
  if (!other) return "oauth_failed";
  if (*other) return "oauth_already_linked";
  auto ins = db->InsertPrepared(
      "INSERT INTO tl_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
      {provider, c.Sub, userID, nowUnix()});
  return ins ? "" : "oauth_failed";
}

// Counts across all providers, and hands a failed query back as an error so that it cannot be
// mistaken for zero links.
platform::Result<int64_t> countUserOAuthLinks(int64_t userID) {
  auto db = core::GetDB();
  if (!db) return platform::fail("db nil");
  auto n = db->GetOnePrepared("SELECT COUNT(*) AS c FROM tl_oauth_identities WHERE user_id = ?", {userID});
  if (!n) return std::unexpected(n.error());
  return core::toInt64(*n);
}

void HandleAPIUserOAuthStatus(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET") return core::jsonMsg(w, 405, false, core::T("error_method_not_allowed"));
  auto u = core::GetSessionUser(r);
  if (!u) return core::jsonPayloadUnauthorized(w, core::T("error_login_required"));
  core::writeOK(w, toJson(oauthStatusForUser(u->ID)), "");
}

void HandleAPIUserOAuthUnlink(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") return core::jsonMsg(w, 405, false, core::T("error_method_not_allowed"));
  auto u = core::GetSessionUser(r);
  if (!u) return core::jsonPayloadUnauthorized(w, core::T("error_login_required"));
  auto cfg = core::GetConfig();
  const core::OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!o) return core::jsonMsg(w, 400, false, core::T("oauth.err_failed"));
  // With local login off, a provider identity is the way in, so the last one may not be removed: a
  // count of 1 gets 403, a count of 2 goes on. A count that failed is refused as well.
  if (o->DisableLocalLoginEffective()) {
    auto n = countUserOAuthLinks(u->ID);
    if (!n || *n <= 1) return core::jsonMsg(w, 403, false, core::T("oauth.err_unlink_blocked"));
  }
  auto db = core::GetDB();
  if (!db) return core::jsonMsg(w, 503, false, core::T("oauth.err_failed"));
  // Limited to the provider configured now; identities of the same user at other providers stay.
  // Deleting no row is still answered as unlinked.
  auto del = db->DeletePrepared("DELETE FROM tl_oauth_identities WHERE user_id = ? AND provider = ?",
                                {u->ID, o->ProviderOrDefault()});
  if (!del) return core::jsonMsg(w, 500, false, core::T("oauth.err_failed"));
  core::writeOK(w, platform::json::Json{{"linked", false}}, core::T("oauth.unlink_ok"));
}

}  // namespace user
