/*
 * Serves the administrator's user list and the edit form on it. A GET reads the accounts in one
 * query, turns each row into a typed record, adds a place label looked up from the last address,
 * and hands the records to the page template. A POST changes one account's monitor quota and
 * status and redirects back with a flag in the query string, from which the next GET picks its
 * message. Both run behind the same administrator check at the top of HandleAdminUsers.
 */
#include <ctime>

#include "admin/console_pages.h"
#include "core/brand.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "ipgeo/geo_label.h"
#include "ipgeo/geo_lookup.h"
#include "platform/text/text.h"

namespace admin {

namespace {

using platform::view::Value;

// One user as the list shows it: no password hash, login token or detail-password hash.
struct AdminUserRow {
  // fromRow fills these fields by position, so their order here must stay the order of its
  // initialiser. Two neighbouring int64_t fields swapped in one place only would still compile and
  // show each value under the wrong name.
  int64_t id = 0;
  std::string username, email;
  int64_t role = 0, status = 0;
  std::string reg_ip;
  int64_t reg_time = 0;
  std::string last_ip;
  int64_t last_time = 0, created_at = 0, updated_at = 0, max_monitors = 0;
  std::string alert_email;
  int64_t alert_enabled = 0, notify_on_recovery = 0, monitor_count = 0;
  // Not a column: HandleAdminUsers sets it after the row is read, and only for a user with a last
  // address.
  std::optional<std::string> last_ip_geo;

  static AdminUserRow fromRow(const platform::db::Row& r) {
    using core::toInt64;
    using core::toString;
    // The names must match the select list of kUsersSQL, including the alias monitor_count.
    return AdminUserRow{toInt64(r, "id"),         toString(r, "username"),          toString(r, "email"),
                        toInt64(r, "role"),       toInt64(r, "status"),             toString(r, "reg_ip"),
                        toInt64(r, "reg_time"),   toString(r, "last_ip"),           toInt64(r, "last_time"),
                        toInt64(r, "created_at"), toInt64(r, "updated_at"),         toInt64(r, "max_monitors"),
                        toString(r, "alert_email"), toInt64(r, "alert_enabled"),    toInt64(r, "notify_on_recovery"),
                        toInt64(r, "monitor_count"), std::nullopt};
  }

  // A new column reaches the page only when it is added to the query, the fields, fromRow and this
  // map.
  Value toValue() const {
    platform::view::Map m{{"id", id},
                          {"username", username},
                          {"email", email},
                          {"role", role},
                          {"status", status},
                          {"reg_ip", reg_ip},
                          {"reg_time", reg_time},
                          {"last_ip", last_ip},
                          {"last_time", last_time},
                          {"created_at", created_at},
                          {"updated_at", updated_at},
                          {"max_monitors", max_monitors},
                          {"alert_email", alert_email},
                          {"alert_enabled", alert_enabled},
                          {"notify_on_recovery", notify_on_recovery},
                          {"monitor_count", monitor_count}};
    // Without a label the key is left out rather than set to an empty text.
    if (last_ip_geo) m["last_ip_geo"] = Value(*last_ip_geo);
    return Value(std::move(m));
  }
};

// The list stops at 200, newest first: with 250 accounts, the 50 with the lowest ids are not
// shown. The subquery counts only monitors in status 1 or 2 and gives 0 for a user without any,
// where an inner join would drop that user.
constexpr std::string_view kUsersSQL =
    "SELECT u.id, u.username, u.email, u.role, u.status, u.reg_ip, u.reg_time, u.last_ip, u.last_time, "
    "u.created_at, u.updated_at, u.max_monitors, u.alert_email, u.alert_enabled, u.notify_on_recovery, "
    "(SELECT COUNT(*) FROM tl_monitors m WHERE m.user_id = u.id AND m.status IN (1,2)) AS monitor_count "
    "FROM tl_users u ORDER BY u.id DESC LIMIT 200";

// Refusals with a message take two forms: JSON when adminIsAjax says so, otherwise a redirect
// whose err code HandleAdminUsers turns into text.
void saveUser(platform::http::Request& r, platform::http::ResponseWriter& w, const core::SessionUser& admin) {
  if (!r.parseForm()) return platform::http::error(w, "bad request", 400);
  int64_t userID = parseFormInt(r.formValue("user_id")).value_or(0);
  // A missing or unreadable quota or status is refused rather than stored as 0 (which disables).
  auto quota = parseFormInt(r.formValue("max_monitors"));
  auto status = parseFormInt(r.formValue("status"));
  if (!quota || !status) return platform::http::error(w, "bad request", 400);
  // Keeps administrators from disabling the account they are using: for their own id any status
  // but 1 is refused, while a new quota with status 1 goes through.
  if (userID == admin.ID && *status != 1) {
    if (core::adminIsAjax(r)) return core::jsonMsg(w, 400, false, core::T("admin.users.err_self_disable"));
    return platform::http::redirect(w, r, "/admin/users?err=self", 302);
  }
  if (auto db = core::GetDB()) {
    // A value the column cannot hold (a quota in the billions) is refused by the database:
    // the page says so instead of reporting the unchanged row as saved.
    auto saved = db->UpdatePrepared("UPDATE tl_users SET max_monitors=?, status=?, updated_at=? WHERE id=?",
                                    {*quota, *status, int64_t(std::time(nullptr)), userID});
    if (!saved) {
      if (core::adminIsAjax(r)) return core::jsonMsg(w, 400, false, core::T("admin.users.err_save"));
      return platform::http::redirect(w, r, "/admin/users?err=save", 302);
    }
  }
  // Redirecting after the POST means that reloading the page repeats the GET and not the update.
  platform::http::redirect(w, r, "/admin/users?ok=1", 302);
}

}  // namespace

void HandleAdminUsers(platform::http::Request& r, platform::http::ResponseWriter& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  if (r.method == "POST") return saveUser(r, w, *admin);

  // Stays empty when there is no database or the query fails; the page is then still drawn, with
  // no rows.
  platform::view::List users;
  if (auto db = core::GetDB()) {
    if (auto rows = db->GetAllPrepared(kUsersSQL)) {
      // Places are labelled in the build's own language, whoever looks at the page and
      // whatever language the site defaults to.
      const std::string locale = core::GetDefaultLocale();
      for (const auto& row : *rows) {
        auto u = AdminUserRow::fromRow(row);
        // An address made only of spaces counts as none and is not looked up.
        std::string ip = platform::text::TrimSpace(u.last_ip);
        if (!ip.empty()) {
          auto g = ipgeo::LookupIPGeo(ip);
          u.last_ip_geo = ipgeo::FormatGeoLabelLang(locale, g.Country, g.Province, g.City, g.ISP, g.Code);
        }
        users.push_back(u.toValue());
      }
    }
  }
  platform::view::Map data;
  data["ActiveNav"] = Value("users");
  data["Users"] = Value(std::move(users));
  data["Ok"] = Value(r.query().get("ok") == "1");
  if (r.query().get("ok") == "1") data["OkMsg"] = Value(core::T("admin.users.saved"));
  if (r.query().get("err") == "self") data["ErrMsg"] = Value(core::T("admin.users.err_self_disable"));
  if (r.query().get("err") == "save") data["ErrMsg"] = Value(core::T("admin.users.err_save"));
  data["CurrentUserID"] = Value(admin->ID);
  core::renderHTML(w, "admin/users.html",
                   core::baseTemplateData(&r, core::T("admin.page.users"), "admin", std::move(data)));
}

}  // namespace admin
