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

// Writes the 415 answer with the given (translated) message.
using FormRefusal = std::function<void(platform::http::ResponseWriter&, std::string_view message)>;

// h behind the guard: a POST, PUT or PATCH whose body is no form is answered 415 with
// T("error_form_expected") and h is not called. By default the answer is the JSON envelope
// {message, success false} for API paths and for requests that ask for JSON (X-Requested-With
// XMLHttpRequest, or an Accept naming application/json), plain text otherwise; refuse writes it
// in the route's own shape. Only for routes that read their body: a bodiless button stays bare.
platform::http::Handler formOnly(platform::http::Handler h, FormRefusal refuse = {});

// A FormRefusal in the {error_code, message, success} shape of writeErr (code 415).
void refuseFormWithCode(platform::http::ResponseWriter& w, std::string_view message);

// For a settings save: the first of the fields its form always sends that the posted body
// lacks, "" when none is missing. A body that is not the whole form must not blank the rest.
std::string missingFormField(platform::http::Request& r, const std::vector<std::string_view>& names);

// The translated refusal naming the missing field.
std::string missingFormFieldMessage(std::string_view field);

}  // namespace core
