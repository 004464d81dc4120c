/*
 * Loads, checks and saves a user's alert settings: the mail address, the switches, the password
 * for alert details and the DingTalk robot. The page and the JSON endpoint take the same path of
 * loading the row, refusing an incomplete form, parsing, validating and saving. The row must come
 * first, because parsing fills blank robot fields from it. The user's columns and the robot's
 * channel sit in two tables and are written in one transaction. A further handler sends a test
 * message through the stored robot and records the time when that works.
 */
#include "user/alert_settings.h"

#include <ctime>

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/render.h"
#include "core/session.h"
#include "monitor/alert_samples.h"
#include "notify/dingtalk_webhook.h"
#include "notify/notify_channels.h"
#include "platform/http/url.h"
#include "platform/text/text.h"
#include "platform/text/url.h"
#include "user/password.h"
#include "user/share_access.h"

namespace user {

namespace http = platform::http;
namespace view = platform::view;
using platform::db::toInt64;
using platform::db::toString;
using platform::text::TrimSpace;

namespace {

// These texts work as keys: alertSettingsErrorMessage compares them exactly to choose a translated
// sentence. A new one needs a branch there, or the user gets the generic error.
constexpr std::string_view kErrDetailPassword = "alert detail password invalid";
constexpr std::string_view kErrDetailPasswordLong = "alert detail password too long";
constexpr std::string_view kErrWebhookRequired = "dingtalk webhook required";
constexpr std::string_view kErrWebhookInvalid = "dingtalk webhook invalid";
constexpr std::string_view kErrSecretInvalid = "dingtalk secret invalid";
constexpr std::string_view kErrDingTalkOff = "dingtalk off site-wide";

// Null when there is no database; the load and save functions below test for that themselves.
platform::db::Database* siteDB() { return core::GetDB().get(); }

// The fields the settings form sends in every state; the robot's two appear only while
// DingTalk is on, so a page loaded before it was switched on still saves (and leaves the robot
// as it is), but one of them without the other is not the form.
bool refuseIncompleteSettings(http::Request& r, http::ResponseWriter& w, const core::FormRefusal& refuse = {}) {
  // Returns true when the form was refused and the response is already dealt with, so the caller
  // must stop there. A non-empty refuse callback lets the page draw the refusal in its own layout.
  const auto& body = r.postForm();
  if (body.has("dingtalk_webhook") || body.has("dingtalk_secret"))
    return core::refuseIncompleteForm(r, w, {"alert_email", "alert_detail_password", "dingtalk_webhook", "dingtalk_secret"},
                                      refuse);
  return core::refuseIncompleteForm(r, w, {"alert_email", "alert_detail_password"}, refuse);
}

// The row as the page may show it: never the webhook, the secret or the password hash.
view::Map settingsView(const AlertSettingsRow& s) {
  return view::Map{{"alert_email", s.alertEmail},
                   {"alert_enabled", s.alertEnabled ? 1 : 0},
                   {"notify_on_recovery", s.notifyOnRecovery ? 1 : 0},
                   {"email", s.email},
                   {"dingtalk_enabled", s.dingTalkEnabled ? 1 : 0},
                   {"dingtalk_verified_at", s.dingTalkVerifiedAt}};
}

// Hands back what was typed after a failed check. The typed password, webhook and secret are left
// out, so they do not travel back in the page.
view::Map formView(const userAlertSettingsPayload& p) {
  return view::Map{{"AlertEmail", p.AlertEmail},
                   {"AlertEnabled", p.AlertEnabled},
                   {"NotifyRecovery", p.NotifyRecovery},
                   {"DingTalkEnabled", p.DingTalkEnabled},
                   {"ClearDetailPassword", p.ClearDetailPassword}};
}

// The webhook reaches the page only through its mask, and the secret and the password only as yes
// or no.
view::Map pageValues(const AlertSettingsRow& s) {
  return view::Map{{"ActiveNav", "alerts"},
                   {"Settings", settingsView(s)},
                   {"DingTalkEnabled", dingTalkGloballyEnabled()},
                   {"DingTalkMask", notify::MaskDingTalkWebhook(s.dingTalkWebhook)},
                   {"HasDingTalkSecret", !s.dingTalkSecret.empty()},
                   {"HasAlertDetailPassword", !s.detailPasswordHash.empty()},
                   {"HelpURL", "/help/dingtalk"}};
}

void renderSettingsPage(http::ResponseWriter& w, const http::Request& r, view::Map values, int status = 200) {
  core::renderHTML(w, "user/alert_settings.html",
                   core::baseTemplateData(&r, core::T("user_alert_settings_title"), "user", std::move(values)), status);
}

// Error texts of the robot never carry its access token.
std::string withoutToken(std::string text, const std::string& webhook) {
  auto u = platform::text::ParseURL(webhook);
  if (!u) return text;
  std::string token = http::parseQuery(u->raw_query).get("access_token");
  // An empty token would match at once on every pass, and a very short one could blot out ordinary
  // words.
  if (token.size() < 4) return text;
  // Each pass shortens the text by at least one character, since the token has four or more and
  // the mask three, so the loop must end. "access_token=abcd1234" becomes "access_token=***".
  for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), "***");
  return text;
}

}  // namespace

// A missing configuration counts as switched off.
bool dingTalkGloballyEnabled() {
  auto cfg = core::GetConfig();
  return cfg && cfg->dingtalk.enabled;
}

// Has three results: an error when the database is missing or the query fails, an empty optional
// when there is no such user, and otherwise the filled row.
platform::Result<std::optional<AlertSettingsRow>> loadUserAlertSettingsRow(platform::db::Database* db,
                                                                          std::int64_t userID) {
  if (db == nullptr) return platform::fail("database not ready");
  auto row = db->GetRowPrepared(
      "SELECT id, alert_email, alert_enabled, notify_on_recovery, email, alert_detail_password FROM tl_users WHERE id=?",
      {userID});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AlertSettingsRow>{};
  // Adds the robot's channel to the row in place. The dingtalk_ keys read below are not in the
  // SELECT, so this has to run before them.
  notify::MergeNotifyChannelsIntoUserRow(db, userID, &**row);
  const auto& rr = **row;
  AlertSettingsRow s;
  s.id = toInt64(rr, "id");
  s.alertEmail = toString(rr, "alert_email");
  s.alertEnabled = toInt64(rr, "alert_enabled") == 1;
  s.notifyOnRecovery = toInt64(rr, "notify_on_recovery") == 1;
  s.email = toString(rr, "email");
  // Trimmed, so that a column holding only blanks counts as no password.
  s.detailPasswordHash = TrimSpace(toString(rr, "alert_detail_password"));
  // Goes by the presence of the key and not by its value, so a robot that is stored but switched
  // off still counts as a channel.
  s.hasDingTalkChannel = rr.contains("dingtalk_enabled");
  s.dingTalkEnabled = toInt64(rr, "dingtalk_enabled") == 1;
  s.dingTalkWebhook = TrimSpace(toString(rr, "dingtalk_webhook"));
  s.dingTalkSecret = TrimSpace(toString(rr, "dingtalk_secret"));
  s.dingTalkVerifiedAt = toInt64(rr, "dingtalk_verified_at");
  return std::optional<AlertSettingsRow>{std::move(s)};
}

// Turns the posted fields into a payload that also says which parts are to change. row must be the
// user's stored settings, because blank robot fields take their values from it.
userAlertSettingsPayload parseUserAlertSettingsForm(http::Request& r, const AlertSettingsRow& row) {
  userAlertSettingsPayload p;
  p.AlertEmail = core::SanitizePlainText(r.formValue("alert_email"));
  // Anything but "1" means off, including a missing field, which is what a browser sends for an
  // unticked checkbox.
  p.AlertEnabled = r.formValue("alert_enabled") == "1" ? 1 : 0;
  p.NotifyRecovery = r.formValue("notify_on_recovery") == "1" ? 1 : 0;
  // The detail password guards the share pages whether or not DingTalk is on.
  p.AlertDetailPassword = TrimSpace(r.formValue("alert_detail_password"));
  // The stored password is never shown, so an empty field means keep it; removing it takes the
  // separate clear flag.
  p.UpdateDetailPassword = !p.AlertDetailPassword.empty();
  // Clearing wins over a typed password: if both arrive, the typed one is neither checked nor
  // stored.
  if (r.formValue("alert_detail_password_clear") == "1") {
    p.ClearDetailPassword = true;
    p.UpdateDetailPassword = false;
  }
  // Only a form that shows the robot may change it: without its fields it stays as stored.
  if (!dingTalkGloballyEnabled()) {
    // A robot typed into a page loaded before DingTalk was switched off cannot be stored; saying
    // "saved" would hide that.
    p.DroppedDingTalk = !TrimSpace(r.formValue("dingtalk_webhook")).empty() ||
                        !TrimSpace(r.formValue("dingtalk_secret")).empty();
    return p;
  }
  // Tests whether the field was sent, not whether it has text, because a blank webhook is still an
  // answer from a form that shows the robot.
  if (!r.postForm().has("dingtalk_webhook")) return p;
  p.UpdateDingTalk = true;
  p.DingTalkEnabled = r.formValue("dingtalk_enabled") == "1" ? 1 : 0;
  p.DingTalkWebhook = TrimSpace(r.formValue("dingtalk_webhook"));
  // The page shows the webhook only masked, so blank means unchanged. The secret below follows the
  // same rule.
  if (p.DingTalkWebhook.empty()) p.DingTalkWebhook = row.dingTalkWebhook;
  p.DingTalkSecret = TrimSpace(r.formValue("dingtalk_secret"));
  if (!p.DingTalkSecret.empty())
    p.UpdateSecret = true;
  else
    p.DingTalkSecret = row.dingTalkSecret;
  return p;
}

// Checks only what the form is about to change, and stops at the first error.
platform::Result<void> validateUserAlertSettings(const userAlertSettingsPayload& p) {
  if (p.DroppedDingTalk) return platform::fail(std::string(kErrDingTalkOff));
  if (p.UpdateDetailPassword) {
    if (auto v = ValidateAlertDetailPasswordPlain(p.AlertDetailPassword); !v) {
      // Only the length error keeps a message of its own; every other reason becomes the general
      // one.
      if (v.error().message == kDetailPasswordTooLong) return platform::fail(std::string(kErrDetailPasswordLong));
      return platform::fail(std::string(kErrDetailPassword));
    }
  }
  // The robot is checked only when it is to be switched on, so the form can be saved with the
  // robot off and its fields still blank.
  if (p.UpdateDingTalk && p.DingTalkEnabled == 1) {
    if (p.DingTalkWebhook.empty()) return platform::fail(std::string(kErrWebhookRequired));
    if (!notify::ValidateDingTalkWebhook(p.DingTalkWebhook)) return platform::fail(std::string(kErrWebhookInvalid));
    if (!notify::ValidateDingTalkSecret(p.DingTalkSecret)) return platform::fail(std::string(kErrSecretInvalid));
  }
  return {};
}

platform::Result<void> saveUserAlertSettings(platform::db::Database* db, std::int64_t userID,
                                             const userAlertSettingsPayload& p) {
  if (db == nullptr || !db->GetDB()) return platform::fail("database not ready");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Has three states: no value leaves the password column alone, an empty string clears it and a
  // hash replaces it. Hashing is done before the transaction begins, so a failure here needs no
  // rollback.
  std::optional<std::string> detail;
  if (p.ClearDetailPassword) {
    detail = "";
  } else if (p.UpdateDetailPassword) {
    auto hash = hashPasswordNoPolicy(p.AlertDetailPassword);
    if (!hash) return std::unexpected(hash.error());
    detail = *hash;
  }
  // The site-wide switch is read again here. If it went off after the form was parsed, the user's
  // columns are saved and the robot stays as stored.
  const bool withChannel = p.UpdateDingTalk && dingTalkGloballyEnabled();
  // Zero means not verified. The earlier time is carried over only if the robot is on and its
  // webhook is unchanged; a new webhook or switching the robot off writes 0, and a fresh test is
  // needed to set it again.
  std::int64_t verified = 0;
  if (withChannel && p.DingTalkEnabled == 1) {
    auto ch = notify::LoadUserNotifyChannel(db, userID, notify::kChannelDingTalk);
    if (!ch) return std::unexpected(ch.error());
    if (*ch) {
      auto stored = notify::DingTalkConfigFromRecord(&**ch).first;
      if (!stored.empty() && stored == p.DingTalkWebhook) verified = (*ch)->VerifiedAt;
    }
  }

  auto tx = db->GetDB()->Begin();
  if (!tx) return std::unexpected(tx.error());
  // Rolls back and passes on the error that caused it; the result of the rollback is dropped so
  // that it cannot hide that cause.
  auto fail = [&](const platform::Error& e) -> platform::Result<void> {
    (void)tx->Rollback();
    return std::unexpected(e);
  };
  // Two statements are needed because the shorter one must not touch the password column. The
  // values have to stay in the order of the question marks.
  auto upd = detail ? tx->Exec(
                          "UPDATE tl_users SET alert_email=?, alert_enabled=?, notify_on_recovery=?, updated_at=?, "
                          "alert_detail_password=? WHERE id=?",
                          {p.AlertEmail, p.AlertEnabled, p.NotifyRecovery, now, *detail, userID})
                    : tx->Exec(
                          "UPDATE tl_users SET alert_email=?, alert_enabled=?, notify_on_recovery=?, updated_at=? "
                          "WHERE id=?",
                          {p.AlertEmail, p.AlertEnabled, p.NotifyRecovery, now, userID});
  if (!upd) return fail(upd.error());
  if (withChannel) {
    std::string config =
        notify::serializeNotifyChannelConfig(notify::BuildDingTalkChannelConfigMap(p.DingTalkWebhook, p.DingTalkSecret));
    // A repeated save updates the existing channel. created_at is missing from the update list, so
    // it keeps the time of the first save.
    auto ch = tx->Exec(
        "INSERT INTO tl_notify_channels (user_id, channel_type, enabled, config_json, verified_at, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE enabled=VALUES(enabled), "
        "config_json=VALUES(config_json), verified_at=VALUES(verified_at), updated_at=VALUES(updated_at)",
        {userID, std::string(notify::kChannelDingTalk), p.DingTalkEnabled, config, verified, now, now});
    if (!ch) return fail(ch.error());
  }
  // Both tables take effect here together; a failed commit goes back to the caller as an error.
  return tx->Commit();
}

std::string alertSettingsErrorMessage(const platform::Error& e) {
  const std::string& m = e.message;
  if (m == kErrDetailPassword) return core::T("error_alert_detail_password_invalid");
  if (m == kErrDetailPasswordLong) return core::T("error_alert_detail_password_too_long");
  if (m == kErrWebhookRequired) return core::T("error_dingtalk_webhook_required");
  if (m == kErrWebhookInvalid) return core::T("error_dingtalk_webhook_invalid");
  if (m == kErrSecretInvalid) return core::T("error_dingtalk_secret_invalid");
  if (m == kErrDingTalkOff) return core::T("error_dingtalk_off_not_saved");
  // Other errors, such as those from the database, end here, so their internal text does not reach
  // the user.
  return core::T("error_generic");
}

// Any method other than POST shows the page. After a successful POST the browser is redirected, so
// a reload does not save again.
void HandleUserAlertSettings(http::Request& r, http::ResponseWriter& w) {
  auto u = core::requireLogin(w, r);
  if (!u) return;
  auto* db = siteDB();
  AlertSettingsRow row;
  if (auto loaded = loadUserAlertSettingsRow(db, u->ID); loaded && *loaded) row = **loaded;
  if (r.method != "POST") {
    auto values = pageValues(row);
    values["Ok"] = r.query().get("ok") == "1";
    return renderSettingsPage(w, r, std::move(values));
  }
  // Redraws the page from the stored row with the given status, not from what was typed. It refers
  // to row and r directly, so it may only be called while this handler runs.
  auto refuse = [&](http::ResponseWriter& out, int status, std::string_view message) {
    auto values = pageValues(row);
    values["Error"] = std::string(message);
    renderSettingsPage(out, r, std::move(values), status);
  };
  // Has to come before the completeness check, which looks at the posted fields.
  if (!r.parseForm()) return refuse(w, 400, core::T("error_bad_request"));
  if (refuseIncompleteSettings(r, w, refuse)) return;
  auto p = parseUserAlertSettingsForm(r, row);
  if (auto v = validateUserAlertSettings(p); !v) {
    // A failed check keeps status 200 and returns the typed values under Form, next to the stored
    // ones under Settings.
    auto values = pageValues(row);
    values["Form"] = formView(p);
    values["Error"] = alertSettingsErrorMessage(v.error());
    return renderSettingsPage(w, r, std::move(values));
  }
  if (!saveUserAlertSettings(db, u->ID, p)) return http::error(w, core::T("error_db"), 500);
  http::redirect(w, r, "/user/settings/alerts?ok=1", 302);
}

void HandleAPIAlertSettings(http::Request& r, http::ResponseWriter& w) {
  auto u = core::GetSessionUser(r);
  if (!u) return core::jsonPayloadUnauthorized(w);
  if (!r.parseForm()) return core::jsonMsg(w, 400, false, core::T("error_bad_request"));
  // No callback is passed, because the one used by the page draws HTML, which is no use to a
  // caller expecting JSON.
  if (refuseIncompleteSettings(r, w)) return;
  auto* db = siteDB();
  AlertSettingsRow row;
  if (auto loaded = loadUserAlertSettingsRow(db, u->ID); loaded && *loaded) row = **loaded;
  auto p = parseUserAlertSettingsForm(r, row);
  // Unlike the page, the endpoint answers a failed check with 400.
  if (auto v = validateUserAlertSettings(p); !v) return core::jsonMsg(w, 400, false, alertSettingsErrorMessage(v.error()));
  if (!saveUserAlertSettings(db, u->ID, p)) return core::jsonMsg(w, 500, false, core::T("error_db"));
  core::jsonPayload(w, true, platform::json::Json{{"message", core::T("save_ok")}});
}

// Sends a test message to the user's stored robot. Fields typed but not yet saved play no part, so
// the settings have to be saved before the test.
void HandleAPIDingTalkTest(http::Request& r, http::ResponseWriter& w) {
  auto u = core::GetSessionUser(r);
  if (!u) return core::jsonPayloadUnauthorized(w);
  if (r.method != "POST") return core::jsonMsg(w, 405, false, core::T("error_method_not_allowed"));
  if (!dingTalkGloballyEnabled()) return core::jsonMsg(w, 400, false, core::T("error_dingtalk_disabled"));
  auto* db = siteDB();
  auto loaded = loadUserAlertSettingsRow(db, u->ID);
  if (!loaded || !*loaded) return core::jsonMsg(w, 500, false, core::T("error_db"));
  const auto& row = **loaded;
  // Only the saved robot is tested, whatever its own switch says.
  if (row.dingTalkWebhook.empty()) return core::jsonMsg(w, 400, false, core::T("error_dingtalk_webhook_required"));
  // The webhook carries the token in its query and an error text may quote it, so the message is
  // masked before it is returned. A failed test leaves verified_at as it was.
  if (auto sent = monitor::SendDingTalkTest(row.dingTalkWebhook, row.dingTalkSecret, u->Username); !sent)
    return core::jsonMsg(w, 400, false,
                         core::T("error_dingtalk_test_failed") + ": " +
                             withoutToken(sent.error().message, row.dingTalkWebhook));
  // The same time is stored and returned. saveUserAlertSettings keeps it for as long as the
  // webhook stays the same and the robot is on. The message has already gone out by now, so the
  // result of the update is not looked at.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  (void)db->UpdatePrepared(
      "UPDATE tl_notify_channels SET verified_at=?, updated_at=? WHERE user_id=? AND channel_type=?",
      {now, now, u->ID, std::string(notify::kChannelDingTalk)});
  core::jsonPayload(w, true, platform::json::Json{{"verified_at", now}});
}

// Needs no login, and accepts HEAD as well as GET.
void HandleHelpDingTalk(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") return http::error(w, "Method Not Allowed", 405);
  auto d = core::baseTemplateData(&r, core::T("help_dingtalk_title"), "help",
                                  view::Map{{"AlertsSettingsURL", "/user/settings/alerts"}});
  // These fields must be set before d is moved into renderHTML.
  d.Description = core::T("help_dingtalk_desc");
  d.Keywords = core::T("help_dingtalk_keywords");
  core::renderHTML(w, "public/help_dingtalk.html", std::move(d));
}

}  // namespace user
