#pragma once
// The method-and-path route table.
//
// A pattern is "[METHOD ]PATH". Without a method it matches every method; GET also
// matches HEAD. A path ending in "/" matches itself and everything below it. A segment
// "{name}" matches one non-empty segment, "{name...}" (last only) the rest of the path,
// a final "{$}" only the path ending in that "/" (no subtree);
// handlers read them with Request::pathValue. The most specific matching pattern wins
// (a pattern with the request's method beats GET-for-HEAD, which beats a pattern without
// a method; then literal beats {name} beats a subtree), registration order never decides.
// Paths with ".", ".." or "//" are redirected (301) to their cleaned form; a subtree's
// path without its final "/" that nothing else matches exactly is redirected to it.
// No match: 405 with Allow when a pattern matches the path for other methods, else 404.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

struct RouteOptions {
  // Largest request body this route accepts, 0 = the server's default (1 MiB).
  std::size_t maxBodyBytes = 0;
};

class Router {
 public:
  // Registers a handler; throws std::invalid_argument on a malformed pattern or one
  // that another registered pattern already covers with the same specificity.
  void handle(std::string_view pattern, Handler h, RouteOptions opts = {});

  // Dispatches the request (sets its path values).
  void serve(Request& r, ResponseWriter& w) const;
  // A handler that dispatches through this router, which must outlive it.
  Handler handler() const;

  // Body limit of the route that would serve the request, 0 when it has none of its own.
  std::size_t bodyLimit(std::string_view method, std::string_view rawPath) const;
  // The pattern text that would serve the request, "" when none (redirects not applied).
  std::string patternFor(std::string_view method, std::string_view rawPath) const;

 private:
  enum class Kind { Literal, Wild, Multi };
  struct Segment {
    Kind kind;
    std::string text;  // literal text or wildcard name
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" = any
    std::vector<Segment> segs;
    Handler handler;
    RouteOptions opts;
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
  };

  Match find(std::string_view method, std::string_view path) const;
  bool matchPath(const Route& rt, const std::vector<std::string_view>& segs, std::string_view path,
                 Match* m) const;
  static bool exactMatch(const Route* rt, std::string_view path);
  static int compareSpecificity(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace platform::http
