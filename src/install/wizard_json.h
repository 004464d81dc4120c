#pragma once
// Answers of the wizard's JSON endpoints: Content-Type "application/json", keys
// sorted, HTML-safe strings, a closing line feed.
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace install {

void writeInstallJSON(platform::http::ResponseWriter& w, const platform::json::Json& v, int status = 200);
// The same with "application/json; charset=utf-8" (language packs and the language list).
void writeInstallJSONUTF8(platform::http::ResponseWriter& w, const platform::json::Json& v, int status = 200);

// 405 "Method not allowed" as plain text.
void methodNotAllowed(platform::http::ResponseWriter& w);

}  // namespace install
