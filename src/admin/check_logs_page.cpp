/*
 * Shows an administrator up to 100 check-log rows, filtered by monitor, keyword and result. The
 * handler turns the query string into a CheckLogQuery, runs it, and passes each row through
 * AdminCheckLogRow into a template value. The filter texts go back to the page as typed, apart
 * from trimming. A missing database or failed query does not end the request: the page is rendered
 * with no rows and the error is handed to renderReadPage.
 */
#include "admin/console_pages.h"
#include "core/database.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "monitor/check_log_tables.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

namespace admin {

namespace {

using platform::view::Value;

struct AdminCheckLogRow {
  int64_t id = 0, monitor_id = 0, status_code = 0, response_ms = 0, is_up = 0;
  std::string error_type, error_message;
  int64_t checked_at = 0;
  std::string monitor_name, monitor_url;

  static AdminCheckLogRow fromRow(const platform::db::Row& r) {
    using core::toInt64;
    using core::toString;
    // The initialisers are matched to the fields by position. The first five are all int64_t, so
    // swapping two of them would still compile and show wrong figures; a new field needs its place
    // in both lists.
    return AdminCheckLogRow{toInt64(r, "id"),           toInt64(r, "monitor_id"),     toInt64(r, "status_code"),
                            toInt64(r, "response_ms"),  toInt64(r, "is_up"),          toString(r, "error_type"),
                            toString(r, "error_message"), toInt64(r, "checked_at"),   toString(r, "monitor_name"),
                            platform::text::maskURLPassword(toString(r, "monitor_url"))};
  }
  Value toValue() const {
    return Value(platform::view::Map{{"id", id},
                                     {"monitor_id", monitor_id},
                                     {"status_code", status_code},
                                     {"response_ms", response_ms},
                                     {"is_up", is_up},
                                     {"error_type", error_type},
                                     {"error_message", error_message},
                                     {"checked_at", checked_at},
                                     {"monitor_name", monitor_name},
                                     {"monitor_url", monitor_url}});
  }
};

}  // namespace

void HandleAdminCheckLogs(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  const auto& query = r.query();
  std::string monitorID = platform::text::TrimSpace(query.get("monitor_id"));
  std::string keyword = platform::text::TrimSpace(query.get("q"));
  std::string result = platform::text::TrimSpace(query.get("result"));

  monitor::CheckLogQuery q;
  // Only a whole number above zero narrows the query: "12" sets MonitorID to 12, while "abc", "0"
  // and "-3" leave it at its default.
  if (auto id = parseFormInt(monitorID); id && *id > 0) q.MonitorID = *id;
  q.Keyword = keyword;
  // Any result other than "up" or "down" leaves both flags false, so the rows are not narrowed by
  // outcome.
  q.UpOnly = result == "up";
  q.DownOnly = result == "down";
  q.Limit = 100;
  // fromRow reads monitor_name and monitor_url from each row, so the query has to bring in the
  // monitor's columns.
  q.JoinMonitor = true;

  platform::view::List logs;
  // Stays empty when the read succeeds, which lets the render call tell "no matching rows" from
  // "not read".
  std::optional<platform::Error> failed;
  if (auto db = core::GetDB()) {
    if (auto rows = monitor::QueryCheckLogs(*db, q)) {
      for (const auto& row : *rows) logs.push_back(AdminCheckLogRow::fromRow(row).toValue());
    } else {
      failed = rows.error();
    }
  } else {
    failed = platform::Error("no database");
  }
  platform::view::Map data;
  data["ActiveNav"] = Value("logs");
  data["Logs"] = Value(std::move(logs));
  data["MonitorID"] = Value(monitorID);
  data["Keyword"] = Value(keyword);
  data["Result"] = Value(result);
  data["HasFilter"] = Value(!monitorID.empty() || !keyword.empty() || !result.empty());
  core::renderReadPage(w, "admin/check_logs.html",
                       core::baseTemplateData(&r, core::T("admin.page.check_logs"), "admin", std::move(data)),
                       "admin check logs", failed);
}

}  // namespace admin
