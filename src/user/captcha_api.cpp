#include "user/captcha_api.h"

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "core/envelope.h"
#include "core/i18n.h"
#include "core/request_helpers.h"
#include "user/captcha.h"

namespace user {

namespace {

struct Limiter {
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>, std::less<>> hits;
  int64_t lastSweep = 0;
};

Limiter& limiter() {
  static Limiter l;
  return l;
}

}  // namespace

bool captchaRateAllow(const std::string& key, int limit, int64_t windowSec, int64_t now) {
  Limiter& l = limiter();
  std::lock_guard lk(l.mu);
  int64_t cutoff = now - windowSec;
  if (now - l.lastSweep >= windowSec) {
    std::erase_if(l.hits, [&](const auto& kv) { return kv.second.empty() || kv.second.back() < cutoff; });
    l.lastSweep = now;
  }
  auto& times = l.hits[key];
  std::erase_if(times, [&](int64_t t) { return t < cutoff; });
  if (static_cast<int>(times.size()) < limit) {
    times.push_back(now);
    return true;
  }
  return false;
}

bool captchaRateAllow(const std::string& key, int limit, int64_t windowSec) {
  return captchaRateAllow(key, limit, windowSec, static_cast<int64_t>(std::time(nullptr)));
}

void HandleAPICaptchaNew(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (r.method != "GET") return core::writeErr(w, 405, 405, core::T("error_invalid_request"));
  if (!captchaRateAllow("captcha:" + core::getClientIP(r), 40, 60))
    return core::writeErr(w, 429, 429, core::T("error_captcha_rate"));
  auto c = NewCaptcha();
  if (!c) return core::writeErr(w, 500, 500, core::T("error_request_failed"));
  w.header().set("Cache-Control", "no-store");
  core::writeOK(w, platform::json::Json{{"image", c->image}, {"key", c->key}}, "");
}

}  // namespace user
