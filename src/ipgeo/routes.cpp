/*
 * Registers no routes: the body is empty and rt stays untouched.
 */
#include "ipgeo/routes.h"

namespace ipgeo {

void registerRoutes(platform::http::Router& rt) {}

}  // namespace ipgeo
