#include "admin/hooks.h"

#include "admin/compliance.h"

namespace admin {

// Members left empty keep core's built-in behaviour.
void fillPageHooks(core::PageHooks& h) {
  h.CompliancePublicViewForTemplate = CompliancePublicViewForTemplate;
}

void fillFileRouteHooks(core::FileRouteHooks& h) {}

}  // namespace admin
