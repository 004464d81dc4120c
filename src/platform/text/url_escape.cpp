#include "platform/text/url_escape.h"

namespace platform::text {

namespace {
constexpr char kUpperHex[] = "0123456789ABCDEF";
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isHex(char c) { return unhex(c) >= 0; }
}  // namespace

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == EscapeMode::Host || mode == EscapeMode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case EscapeMode::Path: return c == '?';
        case EscapeMode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::QueryComponent: return true;
        case EscapeMode::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == EscapeMode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string urlEscape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == EscapeMode::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> urlUnescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // In a host only non-ASCII bytes (and "%25") may be escaped.
      if (mode == EscapeMode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += char(v);
      i += 2;
    } else if (c == '+' && mode == EscapeMode::QueryComponent) {
      out += ' ';
    } else {
      if ((mode == EscapeMode::Host || mode == EscapeMode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode))
        return std::nullopt;
      out += c;
    }
  }
  return out;
}

bool validEncoded(std::string_view s, EscapeMode mode) {
  constexpr std::string_view subDelims = "!$&'()*+,;=:@[]";
  for (char ch : s) {
    if (subDelims.find(ch) != std::string_view::npos || ch == '%') continue;
    if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
  }
  return true;
}

}  // namespace platform::text
