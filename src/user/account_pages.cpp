/*
 * Lets a logged-in user change the password, through a JSON endpoint or a form page, and view the
 * profile. Both password routes end in changePassword, which does the checks, stores the hash,
 * renews the session and reports a ChangeOutcome. The endpoint turns that outcome into a status
 * and a message. The page turns it into a redirect with a short pwd code, which the GET that
 * follows translates back into a message.
 */
#include "user/account_pages.h"

#include <ctime>

#include "core/database.h"
#include "core/envelope.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/json_body.h"
#include "core/page_data.h"
#include "core/session.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"
#include "user/guess_limits.h"
#include "user/oauth_status.h"
#include "user/password.h"

namespace user {

namespace http = platform::http;

namespace {

// Largest body in bytes that parsePasswordPayload accepts, tested before anything is parsed;
// exactly 4096 still passes.
constexpr std::size_t kPasswordBodyLimit = 4096;

struct passwordPayload {
  std::string OldPassword;
  std::string NewPassword;
  std::string NewPassword2;
};

// A JSON body (keys matched exactly, then ignoring case; others ignored), or with an
// empty body the form values. A failure's message is the sentence to answer with.
platform::Result<passwordPayload> parsePasswordPayload(http::Request& r) {
  passwordPayload p;
  if (r.body.size() > kPasswordBodyLimit) return platform::fail(core::T("error_bad_request"));
  if (r.body.empty()) {
    if (auto f = r.parseForm(); !f) return platform::fail(core::T("error_bad_request"));
    p.OldPassword = r.formValue("old_password");
    p.NewPassword = r.formValue("new_password");
    p.NewPassword2 = r.formValue("new_password2");
    return p;
  }
  auto decoded = core::decodeJSONBody(r.body, [&](platform::json::Fields& f) {
    f.get("old_password", p.OldPassword).get("new_password", p.NewPassword).get("new_password2", p.NewPassword2);
  });
  if (!decoded) return std::unexpected(decoded.error());
  return p;
}

// NoDB and DBError differ only in the endpoint's message; the page sends both to the code db. The
// switches over this type have no default, so a new outcome needs a case in each.
enum class ChangeOutcome { Ok, Short, Mismatch, NoDB, DBError, OldWrong, Locked };

// Checks and stores a new password for the user; on success the current session gets a
// new token (cookies on w), which ends every other session of the account.
ChangeOutcome changePassword(http::ResponseWriter& w, const http::Request& r, const core::SessionUser& u,
                             const passwordPayload& p) {
  // Refused whatever is typed while the account has had too many wrong current passwords.
  if (currentPasswordRefused(u.ID)) return ChangeOutcome::Locked;
  // These checks come before the attempt is counted, so a short or mistyped new password does not
  // use up one of the user's tries.
  if (platform::text::RuneCount(p.NewPassword) < 6) return ChangeOutcome::Short;
  if (p.NewPassword2 != p.NewPassword) return ChangeOutcome::Mismatch;
  auto db = core::GetDB();
  if (!db) return ChangeOutcome::NoDB;
  // token_expire_at is read together with the hash, before the new login, because it decides
  // further down how long the new session lasts. A failed query and an account that is missing or
  // not active both end as DBError.
  auto row = db->GetRowPrepared("SELECT password, token_expire_at FROM tl_users WHERE id=? AND status=1", {u.ID});
  if (!row || !*row) return ChangeOutcome::DBError;
  // Counted before the slow check, so that attempts sent together cannot all be checked.
  if (!currentPasswordAcquire(u.ID)) return ChangeOutcome::Locked;
  if (!VerifyPassword(core::toString(**row, "password"), p.OldPassword)) return ChangeOutcome::OldWrong;
  // Reported as soon as the old password has matched, so it holds even if hashing or the update
  // fails afterwards.
  currentPasswordSucceeded(u.ID);
  auto hash = HashPassword(p.NewPassword);
  if (!hash) return ChangeOutcome::DBError;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!db->UpdatePrepared("UPDATE tl_users SET password=?, updated_at=? WHERE id=?", {*hash, now, u.ID}))
    return ChangeOutcome::DBError;
  // A long session stays long; the new token replaces every older one.
  int64_t expiry = core::toInt64(**row, "token_expire_at");
  // An expiry of zero or less counts as long too; otherwise the time left must exceed the default
  // session length.
  bool remember = expiry <= 0 || expiry - now > core::kSessionDefaultSec;
  core::performLoginSession(w, r, u.ID, u.Username, remember);
  return ChangeOutcome::Ok;
}

// Answers every outcome with a redirect, so reloading the result page does not post the passwords
// again. A form that cannot be parsed is reported under the code db as well.
void postUserPasswordPage(http::ResponseWriter& w, http::Request& r, const core::SessionUser& u) {
  auto to = [&](const char* code) { http::redirect(w, r, std::string("/user/password?pwd=") + code, 302); };
  if (!r.parseForm()) return to("db");
  passwordPayload p{r.formValue("old_password"), r.formValue("new_password"), r.formValue("new_password2")};
  switch (changePassword(w, r, u, p)) {
    case ChangeOutcome::Ok: return to("ok");
    case ChangeOutcome::Short: return to("short");
    case ChangeOutcome::Mismatch: return to("mismatch");
    case ChangeOutcome::OldWrong: return to("old");
    case ChangeOutcome::Locked: return to("locked");
    case ChangeOutcome::NoDB:
    case ChangeOutcome::DBError: return to("db");
  }
}

}  // namespace

// The code ok is not known here and yields "", because HandleUserPassword handles it before
// calling this.
std::string passwordPageErrMsg(std::string_view code) {
  if (code == "db") return core::T("user_password_db_error");
  if (code == "old") return core::T("user_password_old_wrong");
  if (code == "short") return core::T("error_password_short");
  if (code == "mismatch") return core::T("error_password_mismatch");
  if (code == "locked") return core::T("user_password_locked");
  return "";
}

void HandleAPIUserPassword(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") return core::jsonMsg(w, 405, false, core::T("error_method_not_allowed"));
  auto u = core::GetSessionUser(r);
  if (!u) return core::jsonPayloadUnauthorized(w, core::T("error_login_required"));
  auto p = parsePasswordPayload(r);
  if (!p) return core::jsonMsg(w, 400, false, p.error().message);
  // The user's own mistakes answer 400, too many wrong current passwords 429 and database trouble
  // 500.
  switch (changePassword(w, r, *u, *p)) {
    case ChangeOutcome::Ok: return core::jsonMsg(w, 200, true, core::T("user_password_ok"));
    case ChangeOutcome::Short: return core::jsonMsg(w, 400, false, core::T("error_password_short"));
    case ChangeOutcome::Mismatch: return core::jsonMsg(w, 400, false, core::T("error_password_mismatch"));
    case ChangeOutcome::NoDB: return core::jsonMsg(w, 500, false, core::T("error_db"));
    case ChangeOutcome::DBError: return core::jsonMsg(w, 500, false, core::T("user_password_db_error"));
    case ChangeOutcome::OldWrong: return core::jsonMsg(w, 400, false, core::T("user_password_old_wrong"));
    case ChangeOutcome::Locked: return core::jsonMsg(w, 429, false, core::T("user_password_locked"));
  }
}

void HandleUserPassword(http::Request& r, http::ResponseWriter& w) {
  // When there is no user, the handler returns without writing anything and leaves the response to
  // requireLogin.
  auto u = core::requireLogin(w, r);
  if (!u) return;
  if (r.method == "POST") return postUserPasswordPage(w, r, *u);
  if (r.method != "GET") return http::error(w, "Method Not Allowed", 405);
  platform::view::Map data{{"ActiveNav", "password"}};
  std::string pwd = r.query().get("pwd");
  // The code from the URL only selects a message and is never shown itself, so a made-up link
  // cannot put its own text on the page.
  if (pwd == "ok") {
    data["OkMsg"] = core::T("user_password_ok");
  } else if (std::string msg = passwordPageErrMsg(pwd); !msg.empty()) {
    data["ErrMsg"] = msg;
  }
  // Works on data through a pointer, so it must run before data is handed to baseTemplateData.
  attachOAuthBindPageData(&data, u->ID, &r);
  core::renderHTML(w, "user/password.html", core::baseTemplateData(&r, core::T("user_password_title"), "user", data));
}

void HandleUserProfile(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET") return http::error(w, "Method Not Allowed", 405);
  auto u = core::requireLogin(w, r);
  if (!u) return;
  auto db = core::GetDB();
  if (!db) return http::error(w, "db", 500);
  auto row = db->GetRowPrepared("SELECT username, email, reg_time FROM tl_users WHERE id = ? AND status = 1", {u->ID});
  // A session whose account is gone or no longer active is sent to the login page; a failed query
  // takes the same path.
  if (!row || !*row) return http::redirect(w, r, "/login", 302);
  platform::view::Map profile{{"username", core::toString(**row, "username")},
                              {"reg_time", core::toInt64(**row, "reg_time")}};
  // The key is set only when the column is not NULL, so the template can tell a missing address
  // from an empty one.
  if (!(**row).at("email").isNull()) profile["email"] = core::toString(**row, "email");
  platform::view::Map data{{"ActiveNav", "profile"}, {"Profile", profile}};
  core::renderHTML(w, "user/profile.html", core::baseTemplateData(&r, core::T("user_profile_title"), "user", data));
}

}  // namespace user
