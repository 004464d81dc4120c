#pragma once
// The IP-library admin page and its JSON endpoints.
#include "platform/http/router.h"

namespace hub {

void registerIpgeoRoutes(platform::http::Router& rt);

}  // namespace hub
