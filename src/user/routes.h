#pragma once
// Routes of the user area (monitors, sign-in, account, alert settings, share pages); main.cpp calls registerRoutes once in installed mode.
#include "platform/http/router.h"

namespace user {

void registerRoutes(platform::http::Router& rt);

}  // namespace user
