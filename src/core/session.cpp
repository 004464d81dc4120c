/*
 * Starts, checks and ends login sessions held in three cookies and one user row.
 * performLoginSession makes a random token, stores its digest with an expiry and then sends the
 * cookies; GetSessionUser finds the row by id and name and compares digests. A row has room for
 * one digest, so a new login replaces the user's earlier session. Logging out has two halves:
 * clearServerSession empties the row and clearAuthCookies removes the browser's copy.
 */
#include "core/session.h"

#include <ctime>

#include "core/config.h"
#include "core/database.h"
#include "core/request_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"

namespace core {

namespace {

namespace http = platform::http;

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

std::string cookieValue(const http::Request& r, std::string_view name) {
  auto c = r.cookie(name);
  return c ? c->value : std::string();
}

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool isAdmin(const SessionUser& u) { return u.Role == 1; }

std::string generateToken() {
  char b[32];
  // Without randomness no session may start: the token then matches nothing stored.
  if (!platform::crypto::fillRandom(b, sizeof b)) return {};
  return platform::crypto::base64URLEncode(std::string_view(b, sizeof b));
}

// The database holds only this hash, so reading the table does not reveal a usable cookie value.
// Login and lookup must both go through here or no token will match.
std::string tokenDigest(std::string_view token) {
  auto md = platform::crypto::sha256(token);
  return platform::crypto::base64URLEncode(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

// TLS may end at a proxy in front of the server, in which case only the forwarded header shows
// that the browser used https.
bool cookieSecure(const http::Request* r) {
  if (r == nullptr) return false;
  if (r->tls) return true;
  return http::equalFold(trimmed(r->header.get("X-Forwarded-Proto")), "https");
}

std::string encodeSessionName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Names may hold bytes a cookie value cannot, so a space becomes "%20" and UTF-8 is escaped byte
  // by byte. The unsigned type matters: a negative char would index outside kHex.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decodeSessionName(std::string_view v) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // A malformed escape returns the whole input undecoded, so "50%" stays "50%". In "a%20b" the
    // digits 2 and 0 give 2 * 16 + 0 = 32, a space.
    if (i + 2 >= v.size()) return std::string(v);
    int hi = hex(v[i + 1]), lo = hex(v[i + 2]);
    if (hi < 0 || lo < 0) return std::string(v);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<SessionUser> GetSessionUser(const http::Request& r) {
  std::string token = cookieValue(r, "wq_token");
  std::string uid = cookieValue(r, "wq_uid");
  std::string uname = cookieValue(r, "wq_uname");
  // An empty token stops here, which is why the empty result of generateToken cannot log anyone
  // in.
  if (token.empty() || uid.empty() || uname.empty()) return std::nullopt;
  int64_t id = toInt64(platform::db::Value(uid));
  if (id == 0) return std::nullopt;
  auto db = GetDB();
  if (!db) return std::nullopt;
  auto row = db->GetRowPrepared(
      "SELECT id, username, email, role, login_token, token_expire_at, status "
      "FROM tl_users WHERE id = ? AND username = ?",
      {id, decodeSessionName(uname)});
  if (!row || !*row) return std::nullopt;
  const auto& u = **row;
  // Only status 1 may use a session; changing it shuts the user out at the next request, even with
  // a valid token.
  if (toInt64(u, "status") != 1) return std::nullopt;
  // Compared in constant time, so the duration does not show how many leading characters matched.
  if (!platform::crypto::constantTimeEqual(toString(u, "login_token"), tokenDigest(token))) return std::nullopt;
  int64_t expiry = toInt64(u, "token_expire_at");
  // An expiry of zero or below is treated as having no end. A passed one also clears the row, so
  // the old digest is gone.
  if (expiry > 0 && expiry < nowUnix()) {
    (void)db->UpdatePrepared("UPDATE tl_users SET login_token=NULL, token_expire_at=NULL WHERE id=?", {id});
    return std::nullopt;
  }
  return SessionUser{toInt64(u, "id"), toString(u, "username"), toString(u, "email"),
                     static_cast<int>(toInt64(u, "role"))};
}

void setAuthCookies(http::ResponseWriter& w, const http::Request& r, int64_t userID, std::string_view username,
                    std::string_view token, int64_t lifetimeSec) {
  bool secure = cookieSecure(&r);
  auto cookie = [&](std::string name, std::string value, bool httpOnly) {
    http::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.path = "/";
    // The same lifetime goes into token_expire_at, so browser and server drop the session at about
    // the same time.
    c.maxAge = static_cast<int>(lifetimeSec);
    c.secure = secure;
    c.httpOnly = httpOnly;
    c.sameSite = http::SameSite::Lax;
    http::setCookie(w, c);
  };
  cookie("wq_token", std::string(token), true);
  cookie("wq_uid", std::to_string(userID), true);
  // The one cookie page scripts can read; it carries just the display name, while the token stays
  // HttpOnly.
  cookie("wq_uname", encodeSessionName(username), false);
}

bool performLoginSession(http::ResponseWriter& w, const http::Request& r, int64_t userID, std::string_view username,
                         bool remember) {
  auto db = GetDB();
  if (!db) return false;
  int64_t now = nowUnix();
  std::string token = generateToken();
  std::string address = getClientIP(r);
  int64_t lifetime = remember ? kSessionRememberSec : kSessionDefaultSec;
  // The digest is stored before any cookie is set, so a failed update returns false and leaves the
  // browser's cookies as they were.
  auto stored = db->UpdatePrepared(
      "UPDATE tl_users SET login_token=?, token_expire_at=?, last_ip=?, last_time=?, updated_at=? WHERE id=?",
      {tokenDigest(token), now + lifetime, address, now, now, userID});
  if (!stored) {
    platform::log::printf("[login] store session id={}: {}", userID, stored.error().what());
    return false;
  }
  setAuthCookies(w, r, userID, username, token, lifetime);
  auto cfg = GetConfig();
  if (cfg && cfg->app.debug) platform::log::printf("[login] user={} id={}", username, userID);
  return true;
}

void clearServerSession(int64_t userID) {
  auto db = GetDB();
  if (!db) return;
  (void)db->UpdatePrepared("UPDATE tl_users SET login_token=NULL, token_expire_at=NULL WHERE id=?", {userID});
}

void clearAuthCookies(http::ResponseWriter& w) {
  for (const char* name : {"wq_token", "wq_uid", "wq_uname"}) {
    http::Cookie c;
    c.name = name;
    // Browsers match cookies by name, domain and path, so this must equal the path in
    // setAuthCookies or the old cookies would remain.
    c.path = "/";
    c.maxAge = -1;
    http::setCookie(w, c);
  }
}

}  // namespace core
