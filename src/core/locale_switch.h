#pragma once
// POST /api/locale/switch: the language switcher's JSON endpoint.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace core {

// Form value "locale" (query or body): a loaded locale sets the wq_locale cookie and answers
// {"data":{"locale":code},"success":true}; anything else 400, switching disabled 403.
void HandleAPILocaleSwitch(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace core
