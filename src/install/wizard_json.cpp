/*
 * Sends JSON values as HTTP answers through one shared writer; the two public variants differ only
 * in the Content-Type they pass.
 */
#include "install/wizard_json.h"

namespace install {

namespace {

// The order matters: the header is set before writeHeader sends the status, and the body follows.
void writeWith(platform::http::ResponseWriter& w, const platform::json::Json& v, int status, const char* type) {
  w.header().set("Content-Type", type);
  w.writeHeader(status);
  w.write(platform::json::Marshal(v) + "\n");
}

}  // namespace

void writeInstallJSON(platform::http::ResponseWriter& w, const platform::json::Json& v, int status) {
  writeWith(w, v, status, "application/json");
}

void writeInstallJSONUTF8(platform::http::ResponseWriter& w, const platform::json::Json& v, int status) {
  writeWith(w, v, status, "application/json; charset=utf-8");
}

void methodNotAllowed(platform::http::ResponseWriter& w) {
  platform::http::error(w, "Method not allowed", 405);
}

}  // namespace install
