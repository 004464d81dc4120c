#include "user/login.h"

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "core/session.h"
#include "platform/http/url.h"
#include "platform/net/client_address.h"
#include "platform/text/text.h"
#include "user/captcha.h"
#include "user/captcha_api.h"
#include "user/guess_limits.h"
#include "user/oauth_flow.h"
#include "user/oauth_status.h"
#include "user/password.h"

namespace user {

namespace http = platform::http;
using platform::text::TrimSpace;

namespace {

struct LoginAccount {
  int64_t id = 0;
  std::string username;
  std::string passwordHash;
  int role = 0;
  std::string lastIP;  // of the last successful sign-in
};

std::optional<LoginAccount> findActiveAccount(platform::db::Database& db, const std::string& name) {
  auto row = db.GetRowPrepared(
      "SELECT id, username, password, status, role, last_ip FROM tl_users WHERE status=1 AND (username=? OR email=?)",
      {name, name});
  if (!row || !*row) return std::nullopt;
  const auto& u = **row;
  return LoginAccount{core::toInt64(u, "id"), core::toString(u, "username"), core::toString(u, "password"),
                      static_cast<int>(core::toInt64(u, "role")), core::toString(u, "last_ip")};
}

// The typed name as the database compares names (the collation of tl_users.username and
// .email): case, accents, full-width forms and ignorable characters fold together, so every
// spelling that finds an account, or would find one, counts as one name. Trailing space weights
// go too: the column's padded comparison ignores them.
platform::Result<std::string> foldSignInName(platform::db::Database& db, const std::string& name) {
  auto v = db.GetOnePrepared("SELECT HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_ci))", {name});
  if (!v) return std::unexpected(v.error());
  std::string hex = core::toString(*v);
  constexpr std::string_view kSpaceWeight = "0209";
  while (hex.size() % 4 == 0 && hex.ends_with(kSpaceWeight)) hex.resize(hex.size() - kSpaceWeight.size());
  return hex;
}

void showLogin(http::Request& r, http::ResponseWriter& w) {
  auto cfg = core::GetConfig();
  core::Config c = cfg ? *cfg : core::Config{};
  if (!localLoginOn(c)) {
    if (auto msg = oauthLoginErrKey(r)) {
      platform::view::Map data{{"Err", *msg}, {"SSOLoginOnly", true}};
      core::renderHTML(w, "public/login.html", core::baseTemplateData(&r, core::T("login_title"), "login", data));
      return;
    }
    return startOAuthAuthorization(w, r, "login");
  }
  platform::view::Map data;
  std::string err = r.query().get("err");
  if (err == "1") data["Err"] = core::T("error_login_failed");
  else if (err == "captcha") data["Err"] = core::T("error_captcha_invalid");
  else if (err == "locked") data["Err"] = core::T("error_login_locked");
  if (auto msg = oauthLoginErrKey(r)) data["Err"] = *msg;
  if (r.query().get("ok") == "1") data["Ok"] = core::T("register_ok");
  std::string next = core::safeRedirect(r.query().get("redirect"));
  if (!next.empty()) data["LoginRedirect"] = next;
  appendOAuthHybridLoginData(data, c);
  appendOAuthSessionProbe(data, c, r);
  attachPageCaptcha(data, r);
  core::renderHTML(w, "public/login.html", core::baseTemplateData(&r, core::T("login_title"), "login", data));
}

void postLogin(http::Request& r, http::ResponseWriter& w) {
  bool ajax = core::adminIsAjax(r);
  auto cfg = core::GetConfig();
  if (cfg && !localLoginOn(*cfg)) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_login_failed"));
    return http::redirect(w, r, "/login?err=oauth_failed", 302);
  }
  if (!r.parseForm()) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_invalid_request"));
    return http::error(w, "bad request", 400);
  }
  std::string next = core::safeRedirect(r.formValue("redirect"));
  if (!verifyAuthCaptcha(r)) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_captcha_invalid"));
    std::string to = "/login?err=captcha";
    if (!next.empty()) to += "&redirect=" + http::queryEscape(next);
    return http::redirect(w, r, to, 302);
  }
  std::string name = TrimSpace(r.formValue("username"));
  std::string password = r.formValue("password");
  std::string remember = r.formValue("remember");
  auto db = core::GetDB();
  if (!db) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_db"));
    return http::error(w, "db", 500);
  }
  auto fold = foldSignInName(*db, name);
  if (!fold) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_db"));
    return http::error(w, "db", 500);
  }
  auto account = findActiveAccount(*db, name);
  // Known and unknown names are keyed, counted, checked and refused alike: the answers and
  // their timing tell nothing about which names exist.
  std::string nameKey = signInNameKey(*fold);
  std::string client = core::getClientIP(r);
  // The owner's own address is spared the per-name cap, so guesses from elsewhere cannot keep
  // the owner out.
  bool accountCap = !(account && !account->lastIP.empty() &&
                      platform::net::clientLimitKey(account->lastIP) == platform::net::clientLimitKey(client));
  if (!signInAcquire(nameKey, client, accountCap)) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_login_locked"));
    return http::redirect(w, r, "/login?err=locked", 302);
  }
  bool ok = verifyPasswordOrDummy(account ? account->passwordHash : std::string(), password) && account;
  if (!ok) {
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_login_failed"));
    return http::redirect(w, r, "/login?err=1", 302);
  }
  signInSucceeded(nameKey, client, accountCap);
  if (!core::performLoginSession(w, r, account->id, account->username, remember == "on" || remember == "1")) {
    // The session could not be stored: no cookies were set, so nothing is signed in.
    if (ajax) return core::writeLoginJSON(w, false, core::T("error_db"));
    return http::error(w, "db", 500);
  }
  std::string target = !next.empty() ? next : account->role == 1 ? "/admin" : "/user/monitors";
  if (ajax) return core::writeLoginJSON(w, true, "", target);
  http::redirect(w, r, target, 302);
}

}  // namespace

void attachPageCaptcha(platform::view::Map& data, const http::Request& r) {
  // Without script the refresh control reloads the page, keeping its target; also when the
  // limit leaves the page without a picture.
  std::string again = r.path;
  auto next = data.find("LoginRedirect");
  if (next != data.end() && next->second.isString()) again += "?redirect=" + http::queryEscape(next->second.str());
  data["CaptchaRefreshURL"] = again;
  std::string client = core::getClientIP(r);
  if (!captchaRateAllow(client)) return;
  auto c = NewCaptcha(client);
  if (!c) return;
  data["CaptchaKey"] = c->key;
  data["CaptchaImage"] = platform::view::Value::url(c->image);
}

bool verifyAuthCaptcha(http::Request& r) { return VerifyCaptcha(r.formValue("captcha_key"), r.formValue("captcha")); }

void HandleLogin(http::Request& r, http::ResponseWriter& w) {
  // GET and POST only: while local sign-in is off a HEAD would start a single sign-on flow.
  if (r.method == "GET") return showLogin(r, w);
  if (r.method == "POST") return postLogin(r, w);
  http::error(w, "method", 405);
}

void HandleLogout(http::Request& r, http::ResponseWriter& w) {
  bool fromMain = TrimSpace(r.query().get("from_main")) == "1";
  if (auto u = core::GetSessionUser(r)) core::clearServerSession(u->ID);
  core::clearAuthCookies(w);
  if (!fromMain) {
    auto cfg = core::GetConfig();
    const core::OAuth2Config* o = cfg ? cfg->OAuth2Ready() : nullptr;
    std::string logout = o ? TrimSpace(o->logout_url) : "";
    if (!logout.empty()) {
      std::string site(platform::text::TrimRightChar(core::SiteURL(), '/'));
      std::string to = logout + (logout.find('?') == std::string::npos ? "?" : "&") +
                       "post_logout_redirect_uri=" + http::queryEscape(site + "/");
      return http::redirect(w, r, to, 302);
    }
  }
  http::redirect(w, r, "/", 302);
}

void HandleUserIndex(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") return http::error(w, "Method Not Allowed", 405);
  if (core::GetSessionUser(r)) {
    // Only while no page serves the list itself: a redirect to here would loop.
    if (r.path == "/user/monitors") return http::notFound(r, w);
    return http::redirect(w, r, "/user/monitors", 302);
  }
  http::redirect(w, r, "/login?redirect=" + http::queryEscape("/user/monitors"), 302);
}

}  // namespace user
