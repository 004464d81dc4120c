#include "platform/text/url.h"

#include "platform/text/text.h"
#include "platform/text/url_escape.h"

namespace platform::text {

namespace {

bool hasCTL(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the escaped form Go prints for a component: the raw text when it is a
// valid encoding, otherwise the decoded value escaped again.
std::optional<std::string> canonical(std::string_view raw, EscapeMode mode) {
  auto decoded = urlUnescape(raw, mode);
  if (!decoded) return std::nullopt;
  if (validEncoded(raw, mode)) return std::string(raw);
  return urlEscape(*decoded, mode);
}

bool parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    return true;
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return urlUnescape(host, EscapeMode::Host).has_value();
}

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = canonical(rest.substr(hash + 1), EscapeMode::Fragment);
    if (!frag) return std::nullopt;
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (hasCTL(rest)) return std::nullopt;

  // Scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A first segment holding ":" would read as a scheme.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return std::nullopt;
      if (!urlUnescape(user, EscapeMode::UserPassword)) return std::nullopt;
      u.has_user = true;
      u.userinfo = std::string(user);
      host = authority.substr(at + 1);
    }
    if (!parseHost(host)) return std::nullopt;
    u.host = std::string(host);
    rest = after;
  }
  auto path = canonical(rest, EscapeMode::Path);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += userinfo;
        out += '@';
      }
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" as a relative path would read as a scheme.
      auto colon = path.find(':');
      auto slash = path.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(colon + 1));
  return "";
}

std::string maskURLPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(userinfo.substr(0, colon)) + ":***" +
         std::string(url.substr(start + at));
}

}  // namespace platform::text
