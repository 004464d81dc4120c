#pragma once
// Routes of IP geolocation; main.cpp calls registerRoutes once in installed mode.
#include "platform/http/router.h"

namespace ipgeo {

void registerRoutes(platform::http::Router& rt);

}  // namespace ipgeo
