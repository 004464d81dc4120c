#include "admin/hooks.h"

namespace admin {

// Members left empty keep core's built-in behaviour.
void fillPageHooks(core::PageHooks& h) {}

void fillFileRouteHooks(core::FileRouteHooks& h) {}

}  // namespace admin
