#pragma once
// Routes of the admin console and site content; main.cpp calls registerRoutes once in installed mode.
#include "platform/http/router.h"

namespace admin {

void registerRoutes(platform::http::Router& rt);

}  // namespace admin
