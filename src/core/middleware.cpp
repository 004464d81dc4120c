#include "core/middleware.h"

#include "core/envelope.h"
#include "core/install_lock.h"
#include "platform/http/request.h"

namespace core {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

const platform::http::Headers& securityHeaderSet() {
  static const platform::http::Headers h = [] {
    platform::http::Headers x;
    x.set("X-Content-Type-Options", "nosniff");
    x.set("Referrer-Policy", "strict-origin-when-cross-origin");
    x.set("X-Frame-Options", "SAMEORIGIN");
    x.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
          "style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; "
          "font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src 'self' https:; "
          "frame-ancestors 'self'; base-uri 'self'; form-action 'self'");
    x.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    return x;
  }();
  return h;
}

Handler SecurityHeaders(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    auto& h = w.header();
    for (const auto& [k, v] : securityHeaderSet().entries()) h.set(k, v);
    auto proto = r.header.values("X-Forwarded-Proto");
    if (r.tls || (!proto.empty() && platform::http::equalFold(proto.front(), "https")))
      h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(r, w);
  };
}

namespace {
bool alwaysPasses(std::string_view p) {
  for (std::string_view prefix : {"/install", "/api/install", "/static/", "/template/", "/assets/", "/language/",
                                  "/cache/logo/"})
    if (p.starts_with(prefix)) return true;
  return p == "/favicon.ico" || p == "/robots.txt" || p == "/sitemap.xml";
}
}  // namespace

Handler installCheckMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (alwaysPasses(r.path) || IsInstalled()) return next(r, w);
    if (r.path.starts_with("/api/")) return jsonMsg(w, 503, false, "System is not installed. Please open /install");
    platform::http::redirect(w, r, "/install", 302);
  };
}

}  // namespace core

