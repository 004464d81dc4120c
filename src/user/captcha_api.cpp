/*
 * Answers a GET with a new captcha's key and picture as JSON, once the method and both rate limits
 * have passed, so a refused request costs no drawing and no place in the store.
 */
#include "user/captcha_api.h"

#include <string>
#include <vector>

#include "core/envelope.h"
#include "core/i18n.h"
#include "core/request_helpers.h"
#include "platform/net/client_address.h"
#include "user/captcha.h"

namespace user {

platform::limit::WindowLimiter& captchaRateLimiter() {
  static platform::limit::WindowLimiter l({.limit = 40, .windowSec = 60});
  return l;
}

platform::limit::WindowLimiter& captchaNetworkRateLimiter() {
  static platform::limit::WindowLimiter l({.limit = 400, .windowSec = 60});
  return l;
}

bool captchaRateAllow(std::string_view client) {
  platform::net::ClientKeys c(client);
  // Both budgets are taken in one call, so a refusal by the network's 400 does not use up one of
  // the address's 40.
  std::vector<platform::limit::Take> takes{{&captchaRateLimiter(), c.address}};
  if (c.hasNetwork()) takes.push_back({&captchaNetworkRateLimiter(), c.network});
  return platform::limit::acquireAll(takes);
}

void HandleAPICaptchaNew(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (r.method != "GET") return core::writeErr(w, 405, 405, core::T("error_invalid_request"));
  std::string client = core::getClientIP(r);
  if (!captchaRateAllow(client)) return core::writeErr(w, 429, 429, core::T("error_captcha_rate"));
  auto c = NewCaptcha(client);
  if (!c) return core::writeErr(w, 500, 500, core::T("error_request_failed"));
  // A key works once, so a cached reply would show a captcha that may already be spent.
  w.header().set("Cache-Control", "no-store");
  core::writeOK(w, platform::json::Json{{"image", c->image}, {"key", c->key}}, "");
}

}  // namespace user
