#include "user/captcha_api.h"

#include "core/envelope.h"
#include "core/i18n.h"
#include "core/request_helpers.h"
#include "user/captcha.h"

namespace user {

platform::limit::WindowLimiter& captchaRateLimiter() {
  static platform::limit::WindowLimiter l({.limit = 40, .windowSec = 60});
  return l;
}

bool captchaRateAllow(const std::string& key) { return captchaRateLimiter().tryAcquire(key); }

void HandleAPICaptchaNew(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (r.method != "GET") return core::writeErr(w, 405, 405, core::T("error_invalid_request"));
  if (!captchaRateAllow("captcha:" + core::clientLimitKey(r)))
    return core::writeErr(w, 429, 429, core::T("error_captcha_rate"));
  auto c = NewCaptcha();
  if (!c) return core::writeErr(w, 500, 500, core::T("error_request_failed"));
  w.header().set("Cache-Control", "no-store");
  core::writeOK(w, platform::json::Json{{"image", c->image}, {"key", c->key}}, "");
}

}  // namespace user
