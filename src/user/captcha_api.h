#pragma once
// GET /api/v1/captcha/new and its per-address sliding-window limiter.
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/limit/window_limiter.h"

namespace user {

// At most 40 allowed calls per key ("captcha:" and the client's limit key, an IPv6 client by
// its /64) within the last 60 seconds; a refused call is not counted.
bool captchaRateAllow(const std::string& key);
// The process-wide limiter behind it (tests set its clock).
platform::limit::WindowLimiter& captchaRateLimiter();

void HandleAPICaptchaNew(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
