/*
 * Checks the session and the administrator role before a handler goes on. The page guards answer
 * with a redirect or plain text, the JSON guard with envelopes; a caller must stop on nullopt, as
 * the answer is already written.
 */
#include "core/guards.h"

#include "core/envelope.h"
#include "core/i18n.h"
#include "platform/http/url.h"

namespace core {

namespace {

// The target is escaped so that its own & stays inside the redirect value: in "/admin?a=1&b=2", b
// would otherwise become a parameter of /login.
void redirectToLogin(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  platform::http::redirect(w, r, "/login?redirect=" + platform::http::queryEscape(r.target), 302);
}

}  // namespace

std::optional<SessionUser> requireLogin(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  auto u = GetSessionUser(r);
  if (!u) redirectToLogin(w, r);
  return u;
}

std::optional<SessionUser> requireAdmin(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  auto u = GetSessionUser(r);
  if (!u) {
    redirectToLogin(w, r);
    return std::nullopt;
  }
  // Being signed in but not an administrator gives 403 and no redirect, since another trip to the
  // login page would not change the role.
  if (!isAdmin(*u)) {
    platform::http::error(w, "无权访问后台", 403);
    return std::nullopt;
  }
  return u;
}

std::optional<SessionUser> requireAdminJSON(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  auto u = GetSessionUser(r);
  if (!u) {
    // The empty text makes jsonPayloadUnauthorized fill in the translated session message.
    jsonPayloadUnauthorized(w, "");
    return std::nullopt;
  }
  if (!isAdmin(*u)) {
    jsonMsg(w, 403, false, T("admin.error.forbidden"));
    return std::nullopt;
  }
  return u;
}

}  // namespace core
