#include "admin/routes.h"

#include "admin/public_pages.h"

namespace admin {

void registerRoutes(platform::http::Router& rt) {
  registerPublicPageRoutes(rt);
}

}  // namespace admin
