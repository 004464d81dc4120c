#include "hub/routes.h"

#include <string>

#include "hub/ipgeo_routes.h"
#include "hub/ota_routes.h"
#include "hub/version_check.h"

namespace hub {

void registerRoutes(platform::http::Router& rt) {
  using Handler = void (*)(platform::http::Request&, platform::http::ResponseWriter&);
  struct Route {
    const char* path;
    Handler h;
  };
  // GET only: other methods fall to the site's catch-all; HEAD reaches the handlers,
  // which refuse it after the admin guard.
  for (Route rt0 : {Route{"/admin/version-check", HandleAdminVersionCheck},
                    Route{"/admin/notices-proxy", HandleAdminNoticesProxy},
                    Route{"/admin/version-dismiss", HandleAdminVersionDismiss}}) {
    rt.handle(std::string("GET ") + rt0.path, rt0.h);
  }
  registerOTARoutes(rt);
  registerIpgeoRoutes(rt);
}

}  // namespace hub
