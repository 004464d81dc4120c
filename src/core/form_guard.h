#pragma once
// Routes that read form fields refuse a JSON body: read as a form it carries no fields, so
// a settings form would save its blanks and switch everything off.
#include <functional>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace core {

// True for a POST, PUT or PATCH whose Content-Type is application/json or a "+json" type.
bool hasJSONBody(const platform::http::Request& r);

// Writes the 415 answer with the given (translated) message.
using FormRefusal = std::function<void(platform::http::ResponseWriter&, std::string_view message)>;

// h behind the guard: a JSON body is answered 415 with T("error_form_expected") and h is
// not called. By default the answer is the JSON envelope {message, success false} for API
// paths and for requests that ask for JSON (X-Requested-With XMLHttpRequest, or an Accept
// naming application/json), plain text otherwise; refuse writes it in the route's own shape.
platform::http::Handler formOnly(platform::http::Handler h, FormRefusal refuse = {});

// A FormRefusal in the {error_code, message, success} shape of writeErr (code 415).
void refuseFormWithCode(platform::http::ResponseWriter& w, std::string_view message);

}  // namespace core
