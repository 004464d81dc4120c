#pragma once
// The application core's part of the installed-mode route table and the home page.
// Feature modules add their own routes beside these; the router picks the most specific
// pattern, so registration order does not matter.
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace core {

// POST /api/locale/switch, GET /admin/schema-status, POST /admin/schema-migrate and the
// catch-all "/" (any method) to HandleHome.
void RegisterRoutes(platform::http::Router& rt);

// "/": GET and HEAD render public/home.html, other methods 405 "Method Not Allowed".
// Any other path (nothing else took it): the themed 404.
void HandleHome(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace core
