/*
 * Connects the installation wizard's URLs to their handlers on a router supplied by the caller.
 * The two functions are independent, so the caller decides for each whether its routes exist.
 * Nothing is kept here between calls; the handlers do the work when a request arrives.
 */
#include "install/routes.h"

#include "core/install_lock.h"
#include "install/agreement.h"
#include "install/complete.h"
#include "install/db_settings.h"
#include "install/importer.h"
#include "install/page.h"
#include "platform/log/log.h"

namespace install {

void registerAdminProductAgreementRoute(platform::http::Router& rt) {
  rt.handle("GET /admin/product-agreement", HandleAdminProductAgreement);
}

void registerInstallRoutes(platform::http::Router& rt) {
  rt.handle("GET /install", HandleInstallPage);
  rt.handle("GET /api/install/i18n", HandleInstallI18n);
  rt.handle("GET /api/install/languages", HandleInstallLanguages);
  rt.handle("GET /api/install/database-options", HandleInstallDatabaseOptions);
  // One handler serves both methods of this path, so each method needs its own registration.
  rt.handle("GET /api/install/check-config", HandleCheckConfig);
  rt.handle("POST /api/install/check-config", HandleCheckConfig);
  rt.handle("POST /api/install/import-database", HandleImportDatabase);
  rt.handle("POST /api/install", HandleInstall);
  rt.handle("GET /api/install/check", HandleCheckInstall);
  rt.handle("GET /api/install/terms", HandleGetTerms);
  rt.handle("GET /api/install/version", HandleGetVersion);
  // Asked once, during registration. The answer affects only the warning, not which routes exist.
  if (!core::IsInstalled()) {
    platform::log::printf(
        "warn: [install] the installation wizard is open to anyone who can reach this port until it completes; "
        "keep the server on a trusted address (127.0.0.1) while installing");
  }
}

}  // namespace install
