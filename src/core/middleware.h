#pragma once
// The middlewares, outermost first: fixed security headers and the install check (both
// modes), then the themed 404 and the request's locale (installed mode only).
//   installed: chain(routes.handler(), {SecurityHeaders, installCheckMiddleware,
//                                       NotFoundMiddleware, LocaleMiddleware})
//   install:   chain(routes.handler(), {SecurityHeaders, installCheckMiddleware})
#include <string>

#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace core {

// The five headers every answer carries (Strict-Transport-Security not among them).
const platform::http::Headers& securityHeaderSet();

// Sets the fixed security headers (replacing earlier values), plus
// Strict-Transport-Security over TLS or with X-Forwarded-Proto "https" (any case),
// before the inner handler runs.
platform::http::Handler SecurityHeaders(platform::http::Handler next);

// Without the install lock: "/api/..." answers 503 JSON, other paths redirect to
// "/install". The wizard, file and asset paths always pass.
platform::http::Handler installCheckMiddleware(platform::http::Handler next);

// Holds the inner answer in memory; a 404 to an HTML page request (isHTMLRequest) is
// replaced by the themed page, anything else is copied out unchanged.
platform::http::Handler NotFoundMiddleware(platform::http::Handler next);

// Resolves the request's locale and binds the request to the serving thread. While
// language switching is on it refreshes the wq_locale cookie, and a GET or HEAD naming
// a loaded locale in its query (wq_locale or lang) is redirected (302) to the same
// address without it.
platform::http::Handler LocaleMiddleware(platform::http::Handler next);

// GET or HEAD, outside /api/, /static/, /assets/ and /language/, accepting HTML
// (Accept empty, containing "text/html" or "*/*").
bool isHTMLRequest(const platform::http::Request& r);

// The themed 404 page (status 404 written first), in the request's bound locale.
void renderNotFound(platform::http::ResponseWriter& w, const platform::http::Request& r);

// The request's address without the wq_locale and lang query keys, always a path on this
// site; "" when the query names neither.
std::string stripLocaleQueryURL(const platform::http::Request& r);

}  // namespace core
