/*
 * Puts the migration functions behind two JSON endpoints, one that reports the schema state and
 * one that runs what is pending. Both check the administrator first and the method second, then
 * turn the result into the common answer envelope.
 */
#include "core/migrations_handlers.h"

#include "core/envelope.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/migrations.h"

namespace core {

namespace {

// Sends an empty list as null, the same form toJson uses for the status lists.
platform::json::OrderedJson versionsOrNull(const std::vector<int64_t>& v) {
  if (v.empty()) return nullptr;
  return platform::json::OrderedJson(v);
}

}  // namespace

void HandleAdminSchemaStatus(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!requireAdminJSON(w, r)) return;
  if (r.method != "GET") {  // HEAD arrives through the GET route and is refused too
    platform::http::error(w, "Method Not Allowed", 405);
    return;
  }
  auto st = GetSchemaMigrateStatus();
  if (!st) {
    writeErr(w, 500, 500, st.error().message);
    return;
  }
  platform::json::OrderedJson data = platform::json::OrderedJson::object();
  data["schema"] = toJson(*st);
  writeOK(w, data, "");
}

void HandleAdminSchemaMigrate(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!requireAdminJSON(w, r)) return;
  if (r.method != "POST") {
    platform::http::error(w, "Method Not Allowed", 405);
    return;
  }
  auto res = ApplyPendingSchemaMigrations();
  if (res.error) {
    // Scripts that finished before the failure stay applied, so their versions go out together
    // with the error.
    platform::json::OrderedJson data = platform::json::OrderedJson::object();
    data["applied"] = versionsOrNull(res.applied);
    writeErrData(w, 500, 500, res.error->message, data);
    return;
  }
  platform::json::OrderedJson data = platform::json::OrderedJson::object();
  data["applied"] = versionsOrNull(res.applied);
  auto st = GetSchemaMigrateStatus();
  // The migrations have succeeded by now, so a failed status read gives a null schema and not an
  // error answer.
  data["schema"] = st ? toJson(*st) : platform::json::OrderedJson(nullptr);
  writeOK(w, data, res.applied.empty() ? T("admin_schema_latest_msg") : T("admin_schema_done"));
}

}  // namespace core
