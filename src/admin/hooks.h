#pragma once
// The page and file-route hooks the site-content features make real. main.cpp builds one
// core::PageHooks and one core::FileRouteHooks, lets this module fill its members, and
// hands them over once at start-up (file routes in both modes).
#include "core/file_routes.h"
#include "core/page_data.h"

namespace admin {

void fillPageHooks(core::PageHooks& h);
void fillFileRouteHooks(core::FileRouteHooks& h);

}  // namespace admin
