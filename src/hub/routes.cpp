#include "hub/routes.h"

namespace hub {

void registerRoutes(platform::http::Router& rt) {}

}  // namespace hub
