#pragma once
// GET /api/v1/captcha/new and its per-address sliding-window limiter.
#include <cstdint>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace user {

// At most limit allowed calls per key within the last window seconds; a refused call
// is not counted.
bool captchaRateAllow(const std::string& key, int limit, int64_t windowSec);
bool captchaRateAllow(const std::string& key, int limit, int64_t windowSec, int64_t now);

void HandleAPICaptchaNew(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
