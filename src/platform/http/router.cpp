/*
 * Matches request paths against registered patterns and runs the handler of the best match. handle
 * compiles a pattern into segments and rejects duplicates; find filters the routes with matchPath
 * and ranks them with compareSpecificity. serve adds the HTTP behaviour around that: redirects to
 * the clean or slash-ended path, 405 with Allow, and 404. A Match points into routes_, so
 * registration should be finished before requests are served.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/http/url.h"

namespace platform::http {

namespace {
// The results are views into path, which must outlive them. Inner empty segments are kept, and a
// path that does not start with "/" gives no segments at all.
std::vector<std::string_view> splitPath(std::string_view path) {
  // "/a/b/" -> {"a", "b", ""}; "/" -> {""}
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t i = 1;
  while (true) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos)
      return false;
  return true;
}
}  // namespace

// Takes "[METHOD ]/path". All checks throw before routes_ is touched, so a rejected pattern leaves
// the router as it was.
void Router::handle(std::string_view pattern, Handler h, RouteOptions opts) {
  Route rt;
  rt.pattern = std::string(pattern);
  std::string_view p = pattern;
  if (auto sp = p.find_first_of(" \t"); sp != std::string_view::npos) {
    rt.method = std::string(p.substr(0, sp));
    p = p.substr(sp);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (!validMethod(rt.method)) throw std::invalid_argument("bad method in pattern " + rt.pattern);
  }
  if (p.empty() || p.front() != '/') throw std::invalid_argument("pattern path must begin with /: " + rt.pattern);
  auto parts = splitPath(p);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    bool last = i + 1 == parts.size();
    if (s.empty()) {
      if (!last) throw std::invalid_argument("empty segment in pattern " + rt.pattern);
      // A trailing slash becomes an unnamed Multi: "/a/" matches "/a/" and "/a/b/c", and "/"
      // matches every path that starts with a slash.
      rt.segs.push_back({Kind::Multi, ""});
      continue;
    }
    if (s == "{$}") {
      // "/a/{$}" matches "/a/" alone, not the subtree below it
      if (!last) throw std::invalid_argument("{$} not at end of pattern " + rt.pattern);
      // The empty literal equals the empty last segment that splitPath gives for "/a/".
      rt.segs.push_back({Kind::Literal, ""});
      continue;
    }
    if (s.front() == '{') {
      if (s.back() != '}') throw std::invalid_argument("bad wildcard in pattern " + rt.pattern);
      std::string_view name = s.substr(1, s.size() - 2);
      bool multi = name.ends_with("...");
      if (multi) {
        if (!last) throw std::invalid_argument("{...} wildcard not at end of pattern " + rt.pattern);
        name.remove_suffix(3);
      }
      if (name.empty()) throw std::invalid_argument("empty wildcard name in pattern " + rt.pattern);
      rt.segs.push_back({multi ? Kind::Multi : Kind::Wild, std::string(name)});
      continue;
    }
    if (s.find_first_of("{}") != std::string_view::npos)
      throw std::invalid_argument("bad wildcard in pattern " + rt.pattern);
    // Literals are stored decoded because matchPath compares them with decoded request segments.
    auto lit = pathUnescape(s);
    if (!lit) throw std::invalid_argument("bad escape in pattern " + rt.pattern);
    rt.segs.push_back({Kind::Literal, *lit});
  }
  // Wildcard names do not count, so "/u/{id}" conflicts with "/u/{name}" under the same method.
  // Patterns that merely overlap, such as "/a/{x}" and "/{y}/b", are accepted and ranked by
  // compareSpecificity.
  for (const auto& other : routes_) {
    if (other.method != rt.method || other.segs.size() != rt.segs.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < rt.segs.size() && same; ++i) {
      const auto &a = rt.segs[i], &b = other.segs[i];
      same = a.kind == b.kind && (a.kind != Kind::Literal || a.text == b.text);
    }
    if (same) throw std::invalid_argument("pattern " + rt.pattern + " conflicts with " + other.pattern);
  }
  rt.handler = std::move(h);
  rt.opts = opts;
  routes_.push_back(std::move(rt));
}

// segs must be splitPath(path). With m null this is only a test; otherwise wildcard values are
// added to m, even if a later segment then fails to match.
bool Router::matchPath(const Route& rt, const std::vector<std::string_view>& segs, std::string_view path,
                       Match* m) const {
  // Lets a Multi take the rest of the path with its slashes: for "/files/{p...}" and "/files/a/b"
  // it moves from 1 to 7, leaving "a/b".
  std::size_t offset = 1;  // position in path of the current segment
  for (std::size_t i = 0; i < rt.segs.size(); ++i) {
    const Segment& ps = rt.segs[i];
    if (ps.kind == Kind::Multi) {
      // A Multi needs a segment to start at, though an empty one will do: "/a/" fits the pattern
      // "/a/", "/a" does not.
      if (i >= segs.size()) return false;
      if (m && !ps.text.empty()) {
        auto rest = path.substr(offset);
        auto d = pathUnescape(rest);
        m->values.emplace_back(ps.text, d ? *d : std::string(rest));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    std::string_view s = segs[i];
    // Decoding after the split keeps an escaped slash inside its segment: "/u/a%2Fb" gives {id}
    // the value "a/b". A bad escape is matched as sent.
    auto dec = pathUnescape(s);
    std::string val = dec ? *dec : std::string(s);
    if (ps.kind == Kind::Literal) {
      if (val != ps.text) return false;
    } else {
      if (s.empty()) return false;
      if (m) m->values.emplace_back(ps.text, val);
    }
    offset += s.size() + 1;
  }
  return rt.segs.size() == segs.size();
}

// Negative when a is the more specific. The first segment of differing kind decides, by the
// numeric order of Kind, so reordering that enum changes which route wins; after that the longer
// pattern wins. Literal texts need no comparison, since both routes have already matched the same
// path.
int Router::compareSpecificity(const Route& a, const Route& b) {
  std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ka = int(a.segs[i].kind), kb = int(b.segs[i].kind);
    if (ka != kb) return ka < kb ? -1 : 1;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size() ? -1 : 1;
  return 0;
}

// The method class outranks specificity: for GET /a/b the pattern "GET /" beats a method-less
// "/a/b". Within one class no two matches tie, because handle refuses routes of the same shape.
Router::Match Router::find(std::string_view method, std::string_view path) const {
  auto segs = splitPath(path);
  // Method classes in order of precedence: the method itself, GET for HEAD, any method.
  const std::string_view classes[3] = {method, method == "HEAD" ? std::string_view("GET") : std::string_view(),
                                       std::string_view()};
  for (int c = 0; c < 3; ++c) {
    if (c == 1 && classes[1].empty()) continue;
    const Route* best = nullptr;
    for (const auto& rt : routes_) {
      if (c == 2 ? !rt.method.empty() : rt.method != classes[c]) continue;
      if (!matchPath(rt, segs, path, nullptr)) continue;
      if (!best || compareSpecificity(rt, *best) < 0) best = &rt;
    }
    if (best) {
      Match m;
      m.route = best;
      // Values are collected only now, for the winner, so that losing candidates leave nothing
      // behind.
      matchPath(*best, segs, path, &m);
      return m;
    }
  }
  return {};
}

// Tells whether path is matched without a Multi swallowing anything. The route "/a/" has two
// segments, and so fits "/a/" with two slashes but not "/a/b/" with three.
bool Router::exactMatch(const Route* rt, std::string_view path) {
  if (!rt) return false;
  if (rt->segs.empty() || rt->segs.back().kind != Kind::Multi) return true;
  if (path.empty() || path.back() != '/') return false;
  return rt->segs.size() == std::size_t(std::count(path.begin(), path.end(), '/'));
}

namespace {
// A backslash leading a Location path ("/\\host") is read by browsers as "//host", another
// site; escaped it stays a local path.
std::string redirectTarget(std::string_view path, std::string_view rawQuery) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "%5C";
    else out += c;
  }
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}
}  // namespace

void Router::serve(Request& r, ResponseWriter& w) const {
  std::string escaped = r.rawPath.empty() ? "/" : r.rawPath;
  // CONNECT targets are matched as sent and never redirected.
  std::string path = r.method == "CONNECT" ? escaped : cleanPath(escaped);
  Match m = find(r.method, path);
  if (r.method != "CONNECT") {
    // With "/a/" registered, "/a" is sent to "/a/" even if a broader pattern such as "/" would
    // take it. A route that matches "/a" exactly prevents this.
    if (!exactMatch(m.route, path) && !path.ends_with("/")) {
      Match m2 = find(r.method, path + "/");
      if (exactMatch(m2.route, path + "/")) {
        redirect(w, r, redirectTarget(path + "/", r.rawQuery), 301);
        return;
      }
    }
    // Comes before the 404 and 405 answers, so an unclean path is redirected whether or not a
    // route exists for it.
    if (path != escaped) {
      redirect(w, r, redirectTarget(path, r.rawQuery), 301);
      return;
    }
  }
  if (!m.route) {
    auto segs = splitPath(path);
    std::set<std::string> methods;
    // No method-less route can match here, or find would have returned it. The set sorts and
    // removes duplicates, so GET and POST routes give "GET, HEAD, POST".
    for (const auto& rt : routes_)
      if (!rt.method.empty() && matchPath(rt, segs, path, nullptr)) methods.insert(rt.method);
    if (methods.count("GET")) methods.insert("HEAD");
    if (!methods.empty()) {
      std::string allow;
      for (const auto& mm : methods) allow += (allow.empty() ? "" : ", ") + mm;
      w.header().set("Allow", allow);
      error(w, "Method Not Allowed", 405);
      return;
    }
    notFound(r, w);
    return;
  }
  // Must precede the handler call, since handlers read the wildcards through pathValue.
  for (auto& [k, v] : m.values) r.setPathValue(k, v);
  m.route->handler(r, w);
}

Handler Router::handler() const {
  // Captures this, so the Router must outlive the returned handler and stay at the same address.
  return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

// 0 also stands for no matching route, so a caller cannot tell that from a route whose limit is 0.
// rawPath must come without its query, which would otherwise be matched as part of the path.
std::size_t Router::bodyLimit(std::string_view method, std::string_view rawPath) const {
  Match m = find(method, cleanPath(rawPath));
  return m.route ? m.route->opts.maxBodyBytes : 0;
}

std::string Router::patternFor(std::string_view method, std::string_view rawPath) const {
  Match m = find(method, cleanPath(rawPath));
  return m.route ? m.route->pattern : std::string{};
}

}  // namespace platform::http
