#pragma once
// Admin endpoints of the schema migrations: GET /admin/schema-status, POST /admin/schema-migrate.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace core {

void HandleAdminSchemaStatus(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminSchemaMigrate(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace core
