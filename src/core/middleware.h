#pragma once
// The outer middlewares of both modes: fixed security headers and the install check.
// Chain them with platform::http::chain(routes, {SecurityHeaders, installCheckMiddleware, ...}).
#include "platform/http/headers.h"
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

}  // namespace core
