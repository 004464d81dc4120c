#include "platform/text/query.h"

#include "platform/text/url_escape.h"

namespace platform::text {

std::string QueryEscape(std::string_view s) { return urlEscape(s, EscapeMode::QueryComponent); }
std::string PathEscape(std::string_view s) { return urlEscape(s, EscapeMode::PathSegment); }
std::optional<std::string> QueryUnescape(std::string_view s) { return urlUnescape(s, EscapeMode::QueryComponent); }
std::optional<std::string> PathUnescape(std::string_view s) { return urlUnescape(s, EscapeMode::PathSegment); }

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    std::string_view key = query;
    auto amp = key.find('&');
    if (amp != std::string_view::npos) {
      query = key.substr(amp + 1);
      key = key.substr(0, amp);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) continue;
    if (key.empty()) continue;
    std::string_view value;
    if (auto eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    out[*k].push_back(std::move(*v));
  }
  return out;
}

std::string EncodeForm(const Values& v) {
  std::string out;
  for (const auto& [k, vs] : v) {
    std::string ek = QueryEscape(k);
    for (const auto& x : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += QueryEscape(x);
    }
  }
  return out;
}

}  // namespace platform::text
