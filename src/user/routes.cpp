#include "user/routes.h"

namespace user {

void registerRoutes(platform::http::Router& rt) {}

}  // namespace user
