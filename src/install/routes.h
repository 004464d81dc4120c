#pragma once
// The wizard's routes, registered in both modes (main calls this once on its route table).
#include "platform/http/router.h"

namespace install {

// GET /install, the /api/install/* endpoints and POST /api/install.
void registerInstallRoutes(platform::http::Router& rt);
// GET /admin/product-agreement, installed mode only.
void registerAdminProductAgreementRoute(platform::http::Router& rt);

}  // namespace install
