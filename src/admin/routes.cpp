#include "admin/routes.h"

namespace admin {

void registerRoutes(platform::http::Router& rt) {}

}  // namespace admin
