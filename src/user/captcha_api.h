#pragma once
// GET /api/v1/captcha/new and its per-client sliding-window limiters.
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/limit/window_limiter.h"

namespace user {

// Whether the client (its address as getClientIP has it) may have a new captcha now: at most 40
// within the last 60 seconds per client limit key (an IPv6 client by its /64) and, for IPv6, at
// most 400 per /48, so the /64s of one site share one budget. A refused call is not counted.
bool captchaRateAllow(std::string_view client);
// The process-wide limiters behind it (tests set their clocks).
platform::limit::WindowLimiter& captchaRateLimiter();
platform::limit::WindowLimiter& captchaNetworkRateLimiter();

void HandleAPICaptchaNew(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
