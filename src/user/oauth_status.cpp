/*
 * Turns the OAuth2 configuration, a user's stored link and the result codes in the query into
 * values for pages and JSON. OAuth2Ready() is the gate: a null pointer from it means the provider
 * is not offered. The sign-in and probe helpers write into the caller's view map and also read
 * LoginRedirect from it, so a caller must set that key before calling them. A link is looked up by
 * user and provider, and nothing here changes it.
 */
#include "user/oauth_status.h"

#include "core/config.h"
#include "core/database.h"
#include "core/i18n.h"
#include "core/session.h"
#include "platform/http/url.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

namespace user {

namespace {
using platform::text::TrimSpace;
using platform::view::Value;

std::string mapText(const platform::view::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.isString()) return {};
  return it->second.str();
}

std::string startURLFor(const platform::view::Map& data) {
  std::string next = mapText(data, "LoginRedirect");
  if (next.empty()) return "/oauth/start";
  // Escaped so that a '&' inside the target stays part of it.
  return "/oauth/start?redirect=" + platform::http::queryEscape(next);
}
}  // namespace

OAuthStatus oauthStatusForUser(int64_t userID) {
  OAuthStatus s;
  auto cfg = core::GetConfig();
  const core::OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
  s.ready = o != nullptr;
  // ready is already set here, so a caller without a user (id 0 or below) still learns that the
  // provider is available, with provider left empty.
  if (!o || userID <= 0) return s;
  s.provider = o->ProviderOrDefault();
  if (auto db = core::GetDB()) {
    auto row = db->GetRowPrepared("SELECT id FROM tl_oauth_identities WHERE user_id = ? AND provider = ?",
                                  {userID, s.provider});
    // row is false after a failed query and *row without a record; both leave the user shown as
    // not linked.
    s.linked = row && *row;
  }
  return s;
}

platform::json::Json toJson(const OAuthStatus& s) {
  return platform::json::Json{{"linked", s.linked}, {"provider", s.provider}, {"ready", s.ready}};
}

void attachOAuthBindPageData(platform::view::Map* data, int64_t userID, const platform::http::Request* r) {
  if (!data) return;
  OAuthStatus s = oauthStatusForUser(userID);
  (*data)["OAuthReady"] = s.ready;
  (*data)["OAuthLinked"] = s.linked;
  (*data)["OAuthProvider"] = s.provider;
  if (!r) return;
  if (r->query().get("oauth_link") == "1") (*data)["OAuthBindOk"] = true;
  std::string code = TrimSpace(r->query().get("oauth_err"));
  if (!code.empty()) (*data)["OAuthErrMsg"] = oauthLinkErrMessage(code);
}

std::string oauthLinkErrMessage(std::string_view code) {
  std::string c = TrimSpace(code);
  if (c == "oauth_state") return core::T("oauth.err_state");
  if (c == "oauth_denied") return core::T("oauth.err_denied");
  if (c == "oauth_subject_taken") return core::T("oauth.err_subject_taken");
  if (c == "oauth_already_linked") return core::T("oauth.err_already_linked");
  if (c == "oauth_login_required") return core::T("oauth.err_login_required");
  return core::T("oauth.err_failed");
}

// Returns the translated text, not a key; nullopt for other codes lets the registration page keep
// its own message.
std::optional<std::string> oauthLoginErrKey(const platform::http::Request& r) {
  std::string c = TrimSpace(r.query().get("err"));
  if (c == "oauth_state") return core::T("error_oauth_state");
  if (c == "oauth_denied") return core::T("error_oauth_denied");
  if (c == "oauth_failed") return core::T("error_oauth_failed");
  return std::nullopt;
}

bool localLoginOn(const core::Config& cfg) {
  // The && matters: cfg.oauth2 is dereferenced only after OAuth2Ready() has answered. With the
  // switch on but OAuth2 not ready the result is true, so local sign-in stays open.
  return !(cfg.OAuth2Ready() && cfg.oauth2->DisableLocalLoginEffective());
}

bool localRegisterOn(const core::Config& cfg) {
  return !(cfg.OAuth2Ready() && cfg.oauth2->DisableLocalRegisterEffective());
}

void appendOAuthHybridLoginData(platform::view::Map& data, const core::Config& cfg) {
  if (!cfg.OAuth2Ready() || !localLoginOn(cfg)) return;
  data["OAuthHybrid"] = true;
  data["OAuthStartURL"] = startURLFor(data);
}

void appendOAuthHybridRegisterData(platform::view::Map& data, const core::Config& cfg) {
  if (!cfg.OAuth2Ready() || !localRegisterOn(cfg)) return;
  data["OAuthHybrid"] = true;
  data["OAuthStartURL"] = std::string("/oauth/start");
}

void appendOAuthSessionProbe(platform::view::Map& data, const core::Config& cfg, const platform::http::Request& r) {
  const core::OAuth2Config* o = cfg.OAuth2Ready();
  if (!o || core::GetSessionUser(r)) return;
  std::string embed = TrimSpace(o->SessionEmbedURLOrDerived());
  if (embed.empty()) return;
  auto u = platform::text::ParseURL(embed);
  // A relative address such as "/embed" has no scheme or host to form an origin from. The checks
  // come before the first write, so the map gets the four probe values together or none of them.
  if (!u || u->scheme.empty() || u->host.empty()) return;
  data["OAuthSessionProbe"] = true;
  data["OAuthProbeEmbedBase"] = embed;
  data["OAuthProbeIdpOrigin"] = u->scheme + "://" + u->host;
  data["OAuthProbeOAuthStartURL"] = startURLFor(data);
}

}  // namespace user
