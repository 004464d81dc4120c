/*
 * Stops requests with a wrong, broken or incomplete form body before a handler acts on them.
 * formOnly() wraps a handler and checks method, content type and parsing in that order;
 * refuseIncompleteForm() is called by the handler itself to check for required fields. Both write
 * refusals through answer(), so they take the same shape.
 */
#include "core/form_guard.h"

#include <map>
#include <string>

#include "core/envelope.h"
#include "core/i18n.h"
#include "core/request_helpers.h"
#include "platform/http/multipart.h"

namespace core {

namespace {

// The path decides first; a page address still gets JSON when the request asks for it.
bool answersJSON(const platform::http::Request& r) {
  return r.path.starts_with("/api/") || r.path.starts_with("/admin/api/") || asksForJSON(r);
}

bool hasBodyMethod(const platform::http::Request& r) {
  return r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
}

void answer(platform::http::Request& r, platform::http::ResponseWriter& w, const FormRefusal& refuse, int status,
            const std::string& message) {
  // The route's own writer wins over both default shapes.
  if (refuse) return refuse(w, status, message);
  if (answersJSON(r)) return jsonMsg(w, status, false, message);
  platform::http::error(w, message, status);
}

}  // namespace

bool isFormBody(const platform::http::Request& r) {
  std::string type;
  std::map<std::string, std::string> params;
  // A header that does not parse (a list of types, an empty boundary=) is no form either.
  if (!platform::http::parseMediaType(r.header.get("Content-Type"), type, params)) return false;
  if (type == "application/x-www-form-urlencoded") return true;
  if (type != "multipart/form-data") return false;
  // RFC 2046: 1 to 70 characters; without one the parts cannot be found.
  auto b = params.find("boundary");
  // The value's length is tested here, so a boundary of 71 characters is refused with 415 and does
  // not reach parseForm().
  return b != params.end() && !b->second.empty() && b->second.size() <= 70;
}

platform::http::Handler formOnly(platform::http::Handler h, FormRefusal refuse) {
  return [h = std::move(h), refuse = std::move(refuse)](platform::http::Request& r, platform::http::ResponseWriter& w) {
    // GET, HEAD, DELETE and other methods pass unchecked, since the guard expects a form only from
    // the three body methods.
    if (!hasBodyMethod(r)) return h(r, w);
    if (!isFormBody(r)) return answer(r, w, refuse, 415, T("error_form_expected"));
    // Parsing before h runs means a malformed form is answered here and h does not start work on
    // part of it.
    if (!r.parseForm()) return answer(r, w, refuse, 400, T("error_bad_request"));
    h(r, w);
  };
}

void refuseFormWithCode(platform::http::ResponseWriter& w, int status, std::string_view message) {
  writeErr(w, status, status, message);
}

std::string missingFormField(platform::http::Request& r, const std::vector<std::string_view>& names) {
  // Only the body counts: the address may not stand in for the form.
  const auto& body = r.postForm();
  // Tests presence and not content. The order of names decides which field is reported when
  // several are missing.
  for (std::string_view n : names)
    if (!body.has(n)) return std::string(n);
  return "";
}

bool refuseIncompleteForm(platform::http::Request& r, platform::http::ResponseWriter& w,
                          const std::vector<std::string_view>& required, const FormRefusal& refuse) {
  std::string missing = missingFormField(r, required);
  // True tells the caller that the answer is already written, so it must return without saving or
  // writing again.
  if (missing.empty()) return false;
  answer(r, w, refuse, 400, Tf("error_form_field_missing", missing));
  return true;
}

}  // namespace core
