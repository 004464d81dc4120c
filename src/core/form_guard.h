#pragma once
// Routes that read form fields take only form bodies: anything else read as a form carries no
// fields, and a settings form would save its blanks and switch everything off.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace core {

// True for a body a browser form sends: Content-Type application/x-www-form-urlencoded, or
// multipart/form-data with a usable boundary (any case, parameters such as charset allowed).
bool isFormBody(const platform::http::Request& r);

// Writes a refusal (status and translated message) in the route's own answer shape.
using FormRefusal =
    std::function<void(platform::http::ResponseWriter&, int status, std::string_view message)>;

// h behind the guard: a POST, PUT or PATCH whose body is no form is answered 415 with
// T("error_form_expected"), one whose form does not parse (a multipart body without its
// boundary, a bad escape) 400 with T("error_bad_request"); h is not called. By default the
// answer is the JSON envelope {message, success false} for API paths and for requests that ask
// for JSON (X-Requested-With XMLHttpRequest, or an Accept naming application/json), plain text
// otherwise; refuse writes it in the route's own shape. Only for routes that read their body:
// a bodiless button stays bare.
platform::http::Handler formOnly(platform::http::Handler h, FormRefusal refuse = {});

// A FormRefusal in the {error_code, message, success} shape of writeErr (code = status).
void refuseFormWithCode(platform::http::ResponseWriter& w, int status, std::string_view message);

// The first of names that the posted body lacks, "" when none is missing.
std::string missingFormField(platform::http::Request& r, const std::vector<std::string_view>& names);

// For a settings save: when the body lacks one of the fields its form always sends, answers
// 400 with T("error_form_field_missing") naming it (shaped as formOnly's answers, or by
// refuse) and returns true. A body that is not the whole form must not blank the rest.
bool refuseIncompleteForm(platform::http::Request& r, platform::http::ResponseWriter& w,
                          const std::vector<std::string_view>& required, const FormRefusal& refuse = {});

}  // namespace core
