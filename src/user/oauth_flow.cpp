/*
 * Runs the browser side of the authorization code flow. The start request stores a random state,
 * the intent and the return path in short-lived cookies and redirects to the provider. The
 * callback compares the returned state with its cookie, clears the cookies, trades the code for
 * claims, and then either links the identity to the signed-in user or signs a user in. Nothing is
 * kept on the server between the two requests, so the cookies are the only link between them.
 */
#include "user/oauth_flow.h"

#include "core/config.h"
#include "core/database.h"
#include "core/session.h"
#include "platform/log/log.h"
#include "user/oauth_accounts.h"
#include "user/oauth_client.h"
#include "core/request_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/http/url.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

namespace user {

namespace http = platform::http;
using platform::text::TrimSpace;

namespace {

// Ten minutes. A callback that arrives later finds no oauth_csrf cookie and ends with oauth_state.
constexpr int kFlowCookieAge = 600;

void flowCookie(http::ResponseWriter& w, bool secure, std::string name, std::string value, int maxAge) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.maxAge = maxAge;
  c.httpOnly = true;
  c.secure = secure;
  // The callback is a top-level GET coming from the provider's site. Lax lets the cookies go along
  // with it; Strict would hold them back and the state check would fail.
  c.sameSite = http::SameSite::Lax;
  http::setCookie(w, c);
}

void failToLogin(http::ResponseWriter& w, const http::Request& r) {
  http::redirect(w, r, "/login?err=oauth_failed", 302);
}

}  // namespace

bool oauthCookieSecure(const core::OAuth2Config& o, const http::Request& r) {
  if (o.cookie_secure || r.tls) return true;
  // Behind a proxy that ends TLS the connection itself looks plain, so the forwarded scheme is
  // read too. The whole value must match, in any case.
  return platform::text::EqualFold(r.header.get("X-Forwarded-Proto"), "https");
}

void setOAuthFlowCookies(http::ResponseWriter& w, const http::Request& r, const core::OAuth2Config& o,
                         std::string_view state, std::string_view next, std::string_view intent) {
  bool secure = oauthCookieSecure(o, r);
  flowCookie(w, secure, "oauth_csrf", std::string(state), kFlowCookieAge);
  flowCookie(w, secure, "oauth_intent", intent.empty() ? std::string("login") : std::string(intent), kFlowCookieAge);
  if (!next.empty()) {
    flowCookie(w, secure, "oauth_next", std::string(next), kFlowCookieAge);
  } else {
    // Removes a return path left by an earlier attempt, which would otherwise decide where this
    // flow ends.
    http::Cookie c;
    c.name = "oauth_next";
    c.path = "/";
    c.maxAge = -1;  // Max-Age=0
    http::setCookie(w, c);
  }
}

void clearOAuthFlowCookies(http::ResponseWriter& w, const http::Request& r, const core::OAuth2Config& o) {
  bool secure = oauthCookieSecure(o, r);
  for (const char* name : {"oauth_csrf", "oauth_next", "oauth_intent"}) flowCookie(w, secure, name, "", -1);
}

void startOAuthAuthorization(http::ResponseWriter& w, const http::Request& r, std::string_view intent) {
  auto cfg = core::GetConfig();
  const core::OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!o) return failToLogin(w, r);
  char raw[24];
  if (!platform::crypto::fillRandom(raw, sizeof raw)) return failToLogin(w, r);
  // 24 random bytes become 32 characters. The same text goes into the oauth_csrf cookie and the
  // state parameter, and the callback needs both to match.
  std::string state = platform::crypto::base64RawURLEncode(std::string_view(raw, sizeof raw));

  std::string next = core::safeRedirect(TrimSpace(r.query().get("redirect")));
  // Linking starts from a settings page, so without a redirect parameter the Referer picks the
  // page to return to. A sign-in leaves next empty, and the callback then chooses by role.
  if (intent == "link" && next.empty())
    next = TrimSpace(r.header.get("Referer")).find("/admin/") != std::string::npos ? "/admin/settings/system"
                                                                                    : "/user/password";
  setOAuthFlowCookies(w, r, *o, state, next, intent);

  auto u = platform::text::ParseURL(TrimSpace(o->authorize_url));
  if (!u || u->scheme.empty() || u->host.empty()) return failToLogin(w, r);
  // The existing query is parsed and added to, so a parameter already in authorize_url, such as
  // prompt=login, is kept; one of the names set below is replaced.
  http::Values q = http::parseQuery(u->raw_query);
  q.set("response_type", "code");
  q.set("client_id", TrimSpace(o->client_id));
  q.set("redirect_uri", TrimSpace(o->redirect_uri));
  q.set("scope", o->ScopesOrDefault());
  q.set("state", state);
  u->raw_query = q.encode();
  http::redirect(w, r, u->String(), 302);
}

std::string oauthLinkReturnPath(const http::Request& r) {
  auto c = r.cookie("oauth_next");
  // The cookie comes back from the browser, so its path goes through safeRedirect again although
  // it did so when the flow began.
  std::string next = c ? core::safeRedirect(c->value) : "";
  return next.empty() ? "/user/password" : next;
}

void HandleOAuthStart(http::Request& r, http::ResponseWriter& w) {
  // GET only: a HEAD must not set the flow cookies.
  if (r.method != "GET") return http::error(w, "method", 405);
  auto cfg = core::GetConfig();
  if (!cfg || !cfg->OAuth2Ready()) return failToLogin(w, r);
  // Anything other than "link", in any case and with blanks around it, is a plain sign-in.
  std::string intent = platform::text::ToLowerASCII(TrimSpace(r.query().get("intent"))) == "link" ? "link" : "login";
  // Linking needs a user to link to. The next value leads back here after login, escaped so that
  // its own ? and = stay inside the one parameter.
  if (intent == "link" && !core::GetSessionUser(r))
    return http::redirect(w, r, "/login?err=oauth_login_required&next=" + http::queryEscape("/oauth/start?intent=link"),
                          302);
  startOAuthAuthorization(w, r, intent);
}

void HandleOAuthCallback(http::Request& r, http::ResponseWriter& w) {
  // GET only: a HEAD must not spend the provider's code on a sign-in.
  if (r.method != "GET") return http::error(w, "method", 405);
  auto cfg = core::GetConfig();
  const core::OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!o) return failToLogin(w, r);
  auto intentCookie = r.cookie("oauth_intent");
  bool link = intentCookie && TrimSpace(intentCookie->value) == "link";
  std::string returnPage = link ? oauthLinkReturnPath(r) : "/login";
  // Sends the result to where the flow began: the login page with err, or the return page with
  // oauth_err. "/user/password" becomes "/user/password?oauth_err=oauth_state", and a path that
  // already has a query gets & instead.
  auto report = [&](std::string_view code) {
    std::string c = http::queryEscape(code);
    if (!link) return http::redirect(w, r, "/login?err=" + c, 302);
    http::redirect(w, r, returnPage + (returnPage.find('?') == std::string::npos ? "?" : "&") + "oauth_err=" + c, 302);
  };

  // Tested before state and code, since a refusal at the provider comes without a code and would
  // otherwise be reported as oauth_state.
  std::string providerError = TrimSpace(r.query().get("error"));
  if (!providerError.empty()) {
    clearOAuthFlowCookies(w, r, *o);
    return report(providerError == "access_denied" ? "oauth_denied" : "oauth_failed");
  }
  std::string state = TrimSpace(r.query().get("state"));
  std::string code = TrimSpace(r.query().get("code"));
  auto csrf = r.cookie("oauth_csrf");
  // An empty cookie is refused on its own account, and the comparison is exact. The code is not
  // sent to the provider until this has passed.
  if (state.empty() || code.empty() || !csrf || csrf->value.empty() || csrf->value != state) {
    clearOAuthFlowCookies(w, r, *o);
    return report("oauth_state");
  }
  std::string next;
  if (auto c = r.cookie("oauth_next"); c && !c->value.empty()) next = core::safeRedirect(c->value);
  // Cleared before the provider is called, so the state is dropped from the browser whether the
  // rest succeeds or fails.
  clearOAuthFlowCookies(w, r, *o);

  auto token = oauthExchangeCode(*o, code);
  if (!token) {
    platform::log::printf("[oauth] token exchange: {}", token.error().what());
    return report("oauth_failed");
  }
  auto claims = oauthFetchUserinfo(*o, token->AccessToken);
  if (!claims) {
    platform::log::printf("[oauth] userinfo: {}", claims.error().what());
    return report("oauth_failed");
  }

  if (link) {
    // The session is read again because it may have ended while the user was at the provider.
    auto u = core::GetSessionUser(r);
    if (!u) return http::redirect(w, r, "/login?err=oauth_login_required", 302);
    std::string result = oauthLinkForUser(*o, u->ID, *claims);
    if (!result.empty()) return report(result);
    std::string target = next.empty() ? returnPage : next;
    return http::redirect(w, r, target + (target.find('?') == std::string::npos ? "?" : "&") + "oauth_link=1", 302);
  }

  // An account error, such as a disabled user, goes to the log, and the browser gets the general
  // oauth_failed.
  auto account = oauthFindOrCreateUser(*o, *claims, core::getClientIP(r));
  if (!account) {
    platform::log::printf("[oauth] user bind: {}", account.error().what());
    return failToLogin(w, r);
  }
  if (!core::performLoginSession(w, r, account->id, account->username, true)) return failToLogin(w, r);
  // A requested return path comes before the role, which is looked up only when there is none. If
  // that lookup fails, the user goes to the monitors page.
  if (!next.empty()) return http::redirect(w, r, next, 302);
  std::string target = "/user/monitors";
  if (auto db = core::GetDB()) {
    auto role = db->GetOnePrepared("SELECT role FROM tl_users WHERE id = ?", {account->id});
    if (role && core::toInt64(*role) == 1) target = "/admin";
  }
  http::redirect(w, r, target, 302);
}

}  // namespace user
