#pragma once
// Routes of update checks and upgrade packages; main.cpp calls registerRoutes once in installed mode.
#include "platform/http/router.h"

namespace hub {

void registerRoutes(platform::http::Router& rt);

}  // namespace hub
