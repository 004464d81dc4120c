#include "user/oauth_flow.h"

#include "core/config.h"
#include "core/request_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/http/url.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

namespace user {

namespace http = platform::http;
using platform::text::TrimSpace;

namespace {

constexpr int kFlowCookieAge = 600;

void flowCookie(http::ResponseWriter& w, bool secure, std::string name, std::string value, int maxAge) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.maxAge = maxAge;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = http::SameSite::Lax;
  http::setCookie(w, c);
}

void failToLogin(http::ResponseWriter& w, const http::Request& r) {
  http::redirect(w, r, "/login?err=oauth_failed", 302);
}

}  // namespace

bool oauthCookieSecure(const core::OAuth2Config& o, const http::Request& r) {
  if (o.cookie_secure || r.tls) return true;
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
  std::string state = platform::crypto::base64RawURLEncode(std::string_view(raw, sizeof raw));

  std::string next = core::safeRedirect(TrimSpace(r.query().get("redirect")));
  if (intent == "link" && next.empty())
    next = TrimSpace(r.header.get("Referer")).find("/admin/") != std::string::npos ? "/admin/settings/system"
                                                                                    : "/user/password";
  setOAuthFlowCookies(w, r, *o, state, next, intent);

  auto u = platform::text::ParseURL(TrimSpace(o->authorize_url));
  if (!u || u->scheme.empty() || u->host.empty()) return failToLogin(w, r);
  http::Values q = http::parseQuery(u->raw_query);
  q.set("response_type", "code");
  q.set("client_id", TrimSpace(o->client_id));
  q.set("redirect_uri", TrimSpace(o->redirect_uri));
  q.set("scope", o->ScopesOrDefault());
  q.set("state", state);
  u->raw_query = q.encode();
  http::redirect(w, r, u->String(), 302);
}

}  // namespace user
