#pragma once
// Local registration.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace user {

// GET and POST /register.
void HandleRegister(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
