/*
 * Serves the admin page that lists the check-log tables and drops those named in a posted form. A
 * GET reads the table data, adds up the rows and renders; a POST goes to dropTables, which
 * redirects back once it has a result to report. The outcome travels in the URL, as ok with a
 * count or err with a code or message, and errText words the error on the GET that follows.
 */
#include "admin/console_pages.h"
#include "core/database.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "monitor/check_log_tables.h"
#include "platform/http/url.h"

namespace admin {

namespace {

using platform::view::Value;

Value toValue(const monitor::CheckLogTableMeta& t) {
  return Value(platform::view::Map{{"TableName", t.TableName},
                                   {"MonthKey", t.MonthKey},
                                   {"MonthLabel", t.MonthLabel},
                                   {"RowCount", t.RowCount},
                                   {"DataSize", t.DataSize},
                                   {"DataSizeLabel", t.DataSizeLabel},
                                   {"MinCheckedAt", t.MinCheckedAt},
                                   {"MaxCheckedAt", t.MaxCheckedAt},
                                   {"IsCurrentMonth", t.IsCurrentMonth},
                                   {"IsLegacy", t.IsLegacy},
                                   {"CanDrop", t.CanDrop}});
}

// Answering with a 302 makes the browser fetch the page anew with GET, so reloading it afterwards
// does not post the drop again.
void dropTables(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!r.parseForm()) return platform::http::error(w, "bad request", 400);
  const auto* names = r.form().values("tables");
  // A form without any table named stops here, before the database is asked for; "empty" is a code
  // that errText knows, not a message to show.
  if (!names || names->empty()) return platform::http::redirect(w, r, "/admin/check-log-tables?err=empty", 302);
  auto db = core::GetDB();
  if (!db) return platform::http::error(w, "database not available", 500);
  auto res = monitor::DropCheckLogTables(*db, *names);
  // The message holds spaces, a table name and non-ASCII text, so it is escaped to survive as one
  // query parameter.
  if (res.error)
    return platform::http::redirect(
        w, r, "/admin/check-log-tables?err=" + platform::http::queryEscape(res.error->message), 302);
  platform::http::redirect(w, r, "/admin/check-log-tables?ok=" + std::to_string(res.dropped), 302);
}

// The refusals of the drop come as fixed texts with the table name; shown in the page's language.
std::string errText(const std::string& err) {
  // Both prefixes must match the drop's messages byte for byte, closing space included. What
  // follows the prefix is the table name, which goes into the translated sentence; a message with
  // neither prefix is passed whole to err_other.
  static const std::string current = "不能删除当月日志表 ", invalid = "非法日志表名: ";
  if (err == "empty") return core::T("admin.log_tables.err_empty");
  if (err.starts_with(current)) return core::Tf("admin.log_tables.err_current", err.substr(current.size()));
  if (err.starts_with(invalid)) return core::Tf("admin.log_tables.err_invalid", err.substr(invalid.size()));
  return err.empty() ? "" : core::Tf("admin.log_tables.err_other", err);
}

}  // namespace

void HandleAdminCheckLogTables(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  // The admin guard above covers the drop as well, so it must stay ahead of this branch.
  if (r.method == "POST") return dropTables(r, w);

  auto db = core::GetDB();
  if (!db) return platform::http::error(w, "database not available", 500);
  auto tables = monitor::ListCheckLogTableMeta(*db);
  // A failed read ends in a 500, so an empty list on the page means that no tables were found.
  if (!tables) return platform::http::error(w, tables.error().message, 500);
  platform::view::List list;
  int64_t total = 0;
  for (const auto& t : *tables) {
    total += t.RowCount;
    list.push_back(toValue(t));
  }
  platform::view::Map data;
  data["ActiveNav"] = Value("log_tables");
  data["Tables"] = Value(std::move(list));
  data["TotalRows"] = Value(total);
  data["Ok"] = Value(r.query().get("ok"));
  data["Err"] = Value(r.query().get("err"));
  if (auto ok = r.query().get("ok"); !ok.empty()) data["OkMsg"] = Value(core::Tf("admin.log_tables.ok_dropped", ok));
  if (auto msg = errText(r.query().get("err")); !msg.empty()) data["ErrMsg"] = Value(msg);
  core::renderHTML(w, "admin/check_log_tables.html",
                   core::baseTemplateData(&r, core::T("admin.page.log_tables"), "admin", std::move(data)));
}

}  // namespace admin
