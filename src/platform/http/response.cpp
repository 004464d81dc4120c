/*
 * Builds answers on top of ResponseWriter: an in-memory recorder, middleware chaining, and helpers
 * for errors, redirects and cookies. The recorder gathers headers, status and body until copyTo
 * replays them on another writer. The helpers finish their header changes before writeHeader,
 * because headers are fixed from that point on.
 */
#include "platform/http/response.h"

#include <fmt/format.h>

#include "platform/http/request.h"
#include "platform/http/sniff.h"
#include "platform/http/url.h"

namespace platform::http {

// Wrapping starts from the last middleware: {A, B} yields A(B(h)), so A sees the request first and
// the answer last.
Handler chain(Handler h, std::initializer_list<Middleware> outermostFirst) {
  for (auto it = std::rbegin(outermostFirst); it != std::rend(outermostFirst); ++it) h = (*it)(std::move(h));
  return h;
}

// The first status wins, and code_ == 0 stands for "none yet". The snapshot keeps later changes to
// header() out of result().
void ResponseRecorder::writeHeader(int status) {
  if (code_) return;
  code_ = status;
  snapshot_ = header_;
}

void ResponseRecorder::write(std::string_view data) {
  if (!code_) {
    // Detection has to come before writeHeader, or the type would miss the snapshot. Encoded data
    // is left alone because its bytes do not show the type of the content. Empty data sets no type
    // but still fixes status 200.
    if (!header_.has("Content-Type") && !data.empty() && header_.get("Content-Encoding").empty() &&
        !header_.has("Transfer-Encoding"))
      header_.set("Content-Type", detectContentType(data));
    writeHeader(200);
  }
  body_.append(data);
}

void ResponseRecorder::copyTo(ResponseWriter& w) const {
  const Headers& h = result();
  Headers& out = w.header();
  // All deletes come before the adds: a name may occur several times, as Set-Cookie does, and
  // deleting while adding would drop its earlier values. Names that were not recorded stay on w.
  for (const auto& [k, v] : h.entries()) out.del(k);
  for (const auto& [k, v] : h.entries()) out.add(k, v);
  w.writeHeader(code());
  if (!body_.empty()) w.write(body_);
}

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void error(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.header();
  // A length set earlier would describe a different body.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(text);
  body += '\n';
  w.write(body);
}

void notFound(Request&, ResponseWriter& w) { error(w, "404 page not found", 404); }

namespace {
// Works on bytes, so a UTF-8 "é" becomes "%C3%A9". ASCII passes unchanged, including blanks and
// "%".
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) out += fmt::format("%{:02X}", c);
    else out += char(c);
  }
  return out;
}
bool hasScheme(std::string_view u) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}
}  // namespace

void redirect(ResponseWriter& w, const Request& r, std::string_view urlIn, int code) {
  std::string url(urlIn);
  if (!hasScheme(url) && !url.starts_with("//")) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url.front() != '/') {
      auto slash = oldpath.rfind('/');
      // Resolves against the directory of the request path: "c" requested from "/a/b" becomes
      // "/a/c".
      url = oldpath.substr(0, slash + 1) + url;
    }
    std::string query;
    // The query is set aside so that path cleaning cannot alter dots or slashes in it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanSlashPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  Headers& h = w.header();
  // Must be read before the default type is set below. A type chosen by the caller means the
  // caller writes the body too, so neither the type nor the HTML is added.
  bool hadCT = h.has("Content-Type");
  h.set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  if (!hadCT && r.method == "GET")
    w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(code)));
}

void setCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.toString();
  if (v.empty()) return;
  // The last setting of a name wins: a browser given two would keep either.
  Headers& h = w.header();
  // Other cookies are put back in their old order and the new one goes last. Names are compared
  // exactly, on the part before "=": "a=1; Path=/" has the name "a".
  auto earlier = h.values("Set-Cookie");
  h.del("Set-Cookie");
  for (const auto& e : earlier) {
    std::string_view name(e);
    name = name.substr(0, name.find('='));
    if (name != c.name) h.add("Set-Cookie", e);
  }
  h.add("Set-Cookie", v);
}

}  // namespace platform::http
