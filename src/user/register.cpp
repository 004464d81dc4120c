/*
 * Serves the registration page and creates accounts. GET shows the form, or goes straight to the
 * provider when local registration is off; POST checks the input step by step, format checks
 * before database queries and the bcrypt hash last, then inserts the user. Most refusals are a
 * short code: a form post carries it back as ?err, where showRegister turns it into text through
 * registerErrKey, while a script post gets the text at once as JSON.
 */
#include "user/register.h"

#include <re2/re2.h>

#include <ctime>

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"
#include "user/login.h"
#include "user/oauth_flow.h"
#include "user/oauth_status.h"
#include "user/password.h"

namespace user {

namespace http = platform::http;
using platform::text::TrimSpace;

namespace {

// Null for a code outside the table, so free text in ?err does not reach the page.
const char* registerErrKey(std::string_view code) {
  static const std::pair<const char*, const char*> table[] = {
      {"user", "error_username_rule"},      {"email", "error_email_invalid"},
      {"emailreq", "error_email_required"}, {"pwdlen", "error_password_short"},
      {"pwd2", "error_password_mismatch"},  {"taken", "error_username_taken"},
      {"emailtaken", "error_email_taken"},  {"captcha", "error_captcha_invalid"},
      {"disabled", "error_register_disabled"}, {"oauth_state", "error_oauth_state"},
      {"oauth_denied", "error_oauth_denied"},  {"oauth_failed", "error_oauth_failed"},
  };
  for (const auto& [c, key] : table)
    if (code == c) return key;
  return nullptr;
}

void showRegister(http::Request& r, http::ResponseWriter& w) {
  auto cfg = core::GetConfig();
  core::Config c = cfg ? *cfg : core::Config{};
  if (!localRegisterOn(c)) {
    // An error from the flow is shown instead of starting the flow again, which could send the
    // visitor round in circles. postRegister relies on this: its oauth_failed refusal lands here
    // when local registration is off.
    if (auto msg = oauthRegisterErrKey(r)) {
      platform::view::Map data{{"Err", *msg}, {"SSORegisterOnly", true}};
      core::renderHTML(w, "public/register.html",
                       core::baseTemplateData(&r, core::T("register_title"), "register", data));
      return;
    }
    return startOAuthAuthorization(w, r, "login");
  }
  platform::view::Map data;
  if (const char* key = registerErrKey(r.query().get("err"))) data["Err"] = core::T(key);
  // The three flow codes are in both tables; here the message from oauthLoginErrKey wins.
  if (auto msg = oauthRegisterErrKey(r)) data["Err"] = *msg;
  appendOAuthHybridRegisterData(data, c);
  appendOAuthSessionProbe(data, c, r);
  attachPageCaptcha(data, r);
  core::renderHTML(w, "public/register.html", core::baseTemplateData(&r, core::T("register_title"), "register", data));
}

bool rowExists(std::string_view sql, const std::string& value) {
  auto db = core::GetDB();
  if (!db) return false;
  auto row = db->GetRowPrepared(sql, {value});
  return row && *row;
}

// Message of a refusal code for AJAX posts.
std::string registerErrMessage(std::string_view code) {
  if (const char* key = registerErrKey(code)) return core::T(key);
  // Codes outside the table end here: "db" has its own text, and others such as "invalid" get the
  // general one.
  if (code == "db") return core::T("error_db");
  return core::T("error_invalid_request");
}

void postRegister(http::Request& r, http::ResponseWriter& w) {
  // Script posts get the same outcomes as JSON; form posts the redirects.
  bool ajax = r.header.get("X-Requested-With") == "XMLHttpRequest";
  auto refuse = [&](std::string_view code) {
    if (ajax) return core::writeLoginJSON(w, false, registerErrMessage(code));
    http::redirect(w, r, "/register?err=" + std::string(code), 302);
  };
  auto cfg = core::GetConfig();
  if (cfg && !localRegisterOn(*cfg)) return refuse("oauth_failed");
  if (cfg && !cfg->app.IsRegisterEnabled()) return refuse("disabled");
  if (!r.parseForm()) return refuse("invalid");
  // Runs before the queries and the hash, so a wrong captcha costs neither.
  if (!verifyAuthCaptcha(r)) return refuse("captcha");

  std::string username = TrimSpace(r.formValue("username"));
  // Stored in lower case; the lookup below folds the column as well, so a row kept in mixed case
  // still counts as the same address.
  std::string email = platform::text::ToLower(TrimSpace(r.formValue("email")));
  std::string password = r.formValue("password");
  std::string password2 = r.formValue("password2");

  static const RE2 userRe("^[a-zA-Z0-9_]{3,32}$");
  static const RE2 emailRe(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)");
  if (!RE2::FullMatch(username, userRe)) return refuse("user");
  if (email.empty()) return refuse("emailreq");
  if (!RE2::FullMatch(email, emailRe)) return refuse("email");
  // HashPassword tests the length again, but testing here gives a short password its own code
  // rather than the general weak-password answer.
  if (platform::text::RuneCount(password) < 6) return refuse("pwdlen");
  if (password2 != password) return refuse("pwd2");

  auto db = core::GetDB();
  if (!db) return ajax ? refuse("db") : http::error(w, "db", 500);
  if (rowExists("SELECT id FROM tl_users WHERE username=?", username)) return refuse("taken");
  if (rowExists("SELECT id FROM tl_users WHERE LOWER(email)=?", email)) return refuse("emailtaken");
  auto hash = HashPassword(password);
  if (!hash) return ajax ? core::writeLoginJSON(w, false, core::T("error_password_weak")) : http::error(w, "hash", 500);

  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string ip = core::getClientIP(r);
  // Nine values for nine placeholders, in column order; role 2 and status 1 are literals. The same
  // now fills four time columns and ip both address columns, so a fresh account shows its
  // registration as its last visit.
  auto id = db->InsertPrepared(
      "INSERT INTO tl_users (username, email, password, role, status, reg_ip, reg_time, last_ip, last_time, "
      "created_at, updated_at) VALUES (?, ?, ?, 2, 1, ?, ?, ?, ?, ?, ?)",
      {username, email, *hash, ip, now, ip, now, now, now});
  if (!id) {
    platform::log::printf("[register] {}", id.error().what());
    return refuse("db");
  }
  if (ajax) return core::writeLoginJSON(w, true, "", "/login?ok=1");
  http::redirect(w, r, "/login?ok=1", 302);
}

}  // namespace

void HandleRegister(http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET") return showRegister(r, w);
  if (r.method == "POST") return postRegister(r, w);
  http::error(w, "method", 405);
}

}  // namespace user
