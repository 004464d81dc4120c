#pragma once
// The software-upgrade admin page and its JSON endpoints.
#include "platform/http/router.h"

namespace hub {

void registerOTARoutes(platform::http::Router& rt);

}  // namespace hub
