#include "core/form_guard.h"

#include <string>

#include "core/envelope.h"
#include "core/i18n.h"
#include "core/request_helpers.h"
#include "platform/text/text.h"

namespace core {

namespace {

bool answersJSON(const platform::http::Request& r) {
  return r.path.starts_with("/api/") || r.path.starts_with("/admin/api/") || asksForJSON(r);
}

}  // namespace

bool hasJSONBody(const platform::http::Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  // The media type alone, parameters or not well formed: any JSON type is no form.
  std::string header = r.header.get("Content-Type");
  std::string_view media = std::string_view(header).substr(0, header.find(';'));
  std::string type = platform::text::ToLowerASCII(platform::text::TrimASCIISpaceView(media));
  return type == "application/json" || type.ends_with("+json");
}

platform::http::Handler formOnly(platform::http::Handler h, FormRefusal refuse) {
  return [h = std::move(h), refuse = std::move(refuse)](platform::http::Request& r, platform::http::ResponseWriter& w) {
    if (!hasJSONBody(r)) return h(r, w);
    std::string message = T("error_form_expected");
    if (refuse) return refuse(w, message);
    if (answersJSON(r)) return jsonMsg(w, 415, false, message);
    platform::http::error(w, message, 415);
  };
}

void refuseFormWithCode(platform::http::ResponseWriter& w, std::string_view message) {
  writeErr(w, 415, 415, message);
}

}  // namespace core
