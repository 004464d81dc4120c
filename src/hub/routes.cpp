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
  // Named with GET too, so that no method-bound pattern of the admin pages can take them;
  // the handlers answer other methods themselves after the admin guard.
  for (Route rt0 : {Route{"/admin/version-check", HandleAdminVersionCheck},
                    Route{"/admin/notices-proxy", HandleAdminNoticesProxy},
                    Route{"/admin/version-dismiss", HandleAdminVersionDismiss}}) {
    rt.handle(std::string("GET ") + rt0.path, rt0.h);
    rt.handle(rt0.path, rt0.h);
  }
  registerOTARoutes(rt);
  registerIpgeoRoutes(rt);
}

}  // namespace hub
