/*
 * Request layers that wrap one another: a factory moves the next handler into a closure, which can
 * act before it, answer in its place or rework what it wrote. A request meets the header layer,
 * then the install check, then the 404 layer, which lets the inner handlers write into memory, and
 * last the locale layer, which binds the request around the page handler. The 404 layer and
 * renderNotFound cooperate through a value stored on the request, so a page that is about to be
 * replaced is not rendered twice.
 */
#include "core/middleware.h"

#include "core/envelope.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/page_data.h"
#include "platform/fs/check_scope.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/view/value.h"

namespace core {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// Built once on first use and shared afterwards; the returned reference stays valid for the life
// of the process.
const platform::http::Headers& securityHeaderSet() {
  static const platform::http::Headers h = [] {
    platform::http::Headers x;
    x.set("X-Content-Type-Options", "nosniff");
    x.set("Referrer-Policy", "strict-origin-when-cross-origin");
    x.set("X-Frame-Options", "SAMEORIGIN");
    // Inline scripts and styles are permitted because the policy names 'unsafe-inline';
    // frame-ancestors 'self' states the same framing rule as X-Frame-Options above. A template
    // that loads from a new kind of source needs its directive widened here.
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
    // Set before next runs, because a handler may send its status and headers at once; an inner
    // handler can still replace a value.
    for (const auto& [k, v] : securityHeaderSet().entries()) h.set(k, v);
    auto proto = r.header.values("X-Forwarded-Proto");
    if (r.tls || (!proto.empty() && platform::http::equalFold(proto.front(), "https")))
      h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(r, w);
  };
}

namespace {
// "/install" has to be in this list, or the redirect to it would lead back to itself. It has no
// trailing slash, so it covers the page itself as well as the paths below it.
bool alwaysPasses(std::string_view p) {
  for (std::string_view prefix : {"/install", "/api/install", "/static/", "/template/", "/assets/", "/language/",
                                  "/cache/logo/"})
    if (p.starts_with(prefix)) return true;
  return p == "/favicon.ico" || p == "/robots.txt" || p == "/sitemap.xml";
}
}  // namespace

Handler installCheckMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    // The path test comes first, so asset requests are let through without looking at the install
    // state.
    if (alwaysPasses(r.path) || IsInstalled()) return next(r, w);
    if (r.path.starts_with("/api/")) return jsonMsg(w, 503, false, "System is not installed. Please open /install");
    platform::http::redirect(w, r, "/install", 302);
  };
}

}  // namespace core


namespace core {

namespace {
// The in-memory answer NotFoundMiddleware replaces when it holds an HTML 404.
const char* kReplacedAnswerKey = "core.notfound.recorder";
}  // namespace

Handler NotFoundMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    // The settings and the language folder are checked once for the whole answer.
    platform::fs::CheckScope once;
    platform::http::ResponseRecorder rec;
    // The pointer is stored as const ResponseWriter*, the same type renderNotFound asks for when
    // it reads the value back.
    r.setValue(kReplacedAnswerKey, static_cast<const ResponseWriter*>(&rec));
    next(r, rec);
    // The recorder is dropped here with its headers and body, and the page goes to the real
    // writer.
    if (rec.code() == 404 && isHTMLRequest(r)) return renderNotFound(w, r);
    rec.copyTo(w);
  };
}

Handler LocaleMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    std::string locale = ResolveLocale(&r);
    if (IsLanguageSwitchAllowed()) {
      std::string q = QueryLocaleFromRequest(&r);
      // A query locale that is not available is ignored: the else branch then refreshes the cookie
      // with the resolved locale.
      if (!q.empty() && LocaleAvailable(q)) {
        SetLocaleCookie(w, r, q);
        // Other methods are not redirected, since a browser may repeat a 302 as a GET and lose the
        // body; they are served directly in the requested locale.
        if (r.method == "GET" || r.method == "HEAD") {
          if (std::string target = stripLocaleQueryURL(r); !target.empty())
            return platform::http::redirect(w, r, target, 302);
        }
        locale = q;
      } else {
        SetLocaleCookie(w, r, locale);
      }
    }
    ContextWithLocale(r, locale);
    // Unbinds on every way out, exceptions included.
    RequestBinding bound(&r);
    next(r, w);
  };
}

bool isHTMLRequest(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  for (std::string_view prefix : {"/api/", "/static/", "/assets/", "/language/"})
    if (r.path.starts_with(prefix)) return false;
  std::string accept = r.header.get("Accept");
  return accept.empty() || accept.find("text/html") != std::string::npos || accept.find("*/*") != std::string::npos;
}

void renderNotFound(ResponseWriter& w, const Request& r) {
  // Skipping the page needs the writer to be the recorder itself and the same status and request
  // tests NotFoundMiddleware applies afterwards. The middleware's own call passes the real writer,
  // so it goes on to render.
  w.writeHeader(404);
  // An inner handler's themed 404 would be thrown away and rendered again by the middleware.
  if (const auto* outer = r.value<const ResponseWriter*>(kReplacedAnswerKey);
      outer && *outer == &w && w.status() == 404 && isHTMLRequest(r))
    return;
  platform::view::Map values;
  values["ShowAdminBack"] = platform::view::Value(r.path.starts_with("/admin"));
  values["ShowUserBack"] = platform::view::Value(r.path.starts_with("/user"));
  TemplateData d = baseTemplateData(&r, T("page_404_title"), "404", std::move(values));
  d.Keywords = T("page_404_keywords");
  d.Description = T("page_404_description");
  d.ErrorPath = r.path;
  renderHTML(w, "public/404.html", std::move(d));
}

// For example "/news?lang=en&page=2" gives "/news?page=2", and "/news?lang=en" gives "/news". The
// empty result for a query without either key is what stops LocaleMiddleware from redirecting
// again.
std::string stripLocaleQueryURL(const Request& r) {
  platform::http::Values q = r.query();
  if (!q.has("wq_locale") && !q.has("lang")) return "";
  q.del("wq_locale");
  q.del("lang");
  std::string target = platform::http::escapePath(r.path);
  if (!q.empty()) target += "?" + q.encode();
  if (target.empty()) return "/";
  if (target[0] != '/') target.insert(0, "/");
  // "//host" or "/\host" would leave the site.
  while (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) target.erase(0, 1);
  return target;
}

}  // namespace core
