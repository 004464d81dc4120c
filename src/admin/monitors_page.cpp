/*
 * Builds the admin page that lists the monitors of all users, or of one user when user_id is
 * given. A row of the joined query passes through fromRow, which masks the URL password and
 * reduces the custom headers to their names, and then through toValue, which makes the map for the
 * template. The secrets are removed in that first step, so the later ones do not see them. The
 * query, fromRow and toValue name the same fields and have to change together.
 */
#include "admin/console_pages.h"
#include "core/database.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "platform/json/json.h"
#include "platform/text/url.h"

namespace admin {

namespace {

using platform::view::Value;

// One live monitor with its owner. Custom header values may hold credentials: only their
// names reach the page.
struct AdminMonitorRow {
  // The members carry the names of the selected columns, except custom_header_names, which is made
  // from custom_headers.
  int64_t id = 0, user_id = 0;
  std::string name, url, method;
  int64_t interval_sec = 0, timeout_sec = 0, expected_status = 0, follow_redirects = 0;
  std::vector<std::string> custom_header_names;
  std::string probe_node_id, probe_region_code;
  int64_t status = 0, current_state = 0, last_status_code = 0, last_response_ms = 0;
  std::string last_error;
  int64_t last_checked_at = 0, next_check_at = 0, consecutive_failures = 0, down_alert_count = 0,
          last_down_alert_at = 0, created_at = 0, updated_at = 0;
  std::string username;

  // Returns the keys of the header object and drops the values: {"X-Key":"abc"} gives just
  // "X-Key". Text that does not parse, or is not an object, gives an empty list, so such a row is
  // still shown.
  static std::vector<std::string> headerNames(const std::string& json) {
    std::vector<std::string> names;
    auto doc = platform::json::Parse(json);
    if (doc && doc->is_object())
      for (const auto& [k, v] : doc->items()) names.push_back(k);
    return names;
  }

  // Reads the columns by name, so their order in kMonitorColumns is free, but a column read here
  // must be selected there.
  static AdminMonitorRow fromRow(const platform::db::Row& r) {
    using core::toInt64;
    using core::toString;
    AdminMonitorRow m;
    m.id = toInt64(r, "id");
    m.user_id = toInt64(r, "user_id");
    m.name = toString(r, "name");
    m.url = platform::text::maskURLPassword(toString(r, "url"));  // owner's basic-auth password stays hidden
    m.method = toString(r, "method");
    m.interval_sec = toInt64(r, "interval_sec");
    m.timeout_sec = toInt64(r, "timeout_sec");
    m.expected_status = toInt64(r, "expected_status");
    m.follow_redirects = toInt64(r, "follow_redirects");
    // The raw JSON is not kept in the row object, so toValue has no header values it could pass
    // on.
    m.custom_header_names = headerNames(toString(r, "custom_headers"));
    m.probe_node_id = toString(r, "probe_node_id");
    m.probe_region_code = toString(r, "probe_region_code");
    m.status = toInt64(r, "status");
    m.current_state = toInt64(r, "current_state");
    m.last_status_code = toInt64(r, "last_status_code");
    m.last_response_ms = toInt64(r, "last_response_ms");
    m.last_error = toString(r, "last_error");
    m.last_checked_at = toInt64(r, "last_checked_at");
    m.next_check_at = toInt64(r, "next_check_at");
    m.consecutive_failures = toInt64(r, "consecutive_failures");
    m.down_alert_count = toInt64(r, "down_alert_count");
    m.last_down_alert_at = toInt64(r, "last_down_alert_at");
    m.created_at = toInt64(r, "created_at");
    m.updated_at = toInt64(r, "updated_at");
    m.username = toString(r, "username");
    return m;
  }

  Value toValue() const {
    platform::view::List headers;
    for (const auto& h : custom_header_names) headers.emplace_back(h);
    return Value(platform::view::Map{{"id", id},
                                     {"user_id", user_id},
                                     {"name", name},
                                     {"url", url},
                                     {"method", method},
                                     {"interval_sec", interval_sec},
                                     {"timeout_sec", timeout_sec},
                                     {"expected_status", expected_status},
                                     {"follow_redirects", follow_redirects},
                                     {"custom_header_names", Value(std::move(headers))},
                                     {"probe_node_id", probe_node_id},
                                     {"probe_region_code", probe_region_code},
                                     {"status", status},
                                     {"current_state", current_state},
                                     {"last_status_code", last_status_code},
                                     {"last_response_ms", last_response_ms},
                                     {"last_error", last_error},
                                     {"last_checked_at", last_checked_at},
                                     {"next_check_at", next_check_at},
                                     {"consecutive_failures", consecutive_failures},
                                     {"down_alert_count", down_alert_count},
                                     {"last_down_alert_at", last_down_alert_at},
                                     {"created_at", created_at},
                                     {"updated_at", updated_at},
                                     {"username", username}});
  }
};

// The inner join drops a monitor whose owner has no user row, and rows with a status other than 1
// or 2 are left out. The text ends in a WHERE clause, so the caller can add a condition with AND.
constexpr std::string_view kMonitorColumns =
    "SELECT m.id, m.user_id, m.name, m.url, m.method, m.interval_sec, m.timeout_sec, m.expected_status, "
    "m.follow_redirects, m.custom_headers, m.probe_node_id, m.probe_region_code, m.status, m.current_state, m.last_status_code, "
    "m.last_response_ms, m.last_error, m.last_checked_at, m.next_check_at, m.consecutive_failures, "
    "m.down_alert_count, m.last_down_alert_at, "
    "m.created_at, m.updated_at, u.username FROM tl_monitors m INNER JOIN tl_users u ON u.id = m.user_id "
    "WHERE m.status IN (1,2)";

}  // namespace

void HandleAdminMonitors(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  const std::string userParam = r.query().get("user_id");

  platform::view::List monitors;
  // Without a database, or when the query fails, the page still renders, with an empty list.
  if (auto db = core::GetDB()) {
    std::string sql(kMonitorColumns);
    platform::db::Args args;
    if (!userParam.empty()) {
      // The value is bound as a parameter, not pasted into the SQL. With user_id=7 the query gains
      // this condition and the argument 7; without user_id it gains neither.
      sql += " AND m.user_id = ?";
      args.push_back(parseFormInt(userParam).value_or(0));  // unreadable: 0, which is nobody
    }
    // Highest ids come first. The cut to 200 applies after the owner filter, so a monitor missing
    // from the full list can still appear in its owner's.
    sql += " ORDER BY m.id DESC LIMIT 200";
    if (auto rows = db->GetAllPrepared(sql, args))
      for (const auto& row : *rows) monitors.push_back(AdminMonitorRow::fromRow(row).toValue());
  }
  platform::view::Map data;
  data["ActiveNav"] = Value("monitors");
  data["Monitors"] = Value(std::move(monitors));
  // The text goes back to the page as it came, even when it could not be read as a number.
  data["UserID"] = Value(userParam);
  core::renderHTML(w, "admin/monitors.html",
                   core::baseTemplateData(&r, core::T("admin.page.monitors"), "admin", std::move(data)));
}

}  // namespace admin
