#include "platform/text/text.h"

#include <utf8proc.h>

#include "platform/text/utf8.h"

namespace platform::text {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpaceView(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!IsSpace(c)) break;
      ++b;
      continue;
    }
    DecodedRune d = DecodeRune(s, b);
    if (!IsSpace(d.rune)) break;
    b += d.size;
  }
  std::size_t e = s.size();
  while (e > b) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!IsSpace(c)) break;
      --e;
      continue;
    }
    // Find the start of the last character (at most 4 bytes back).
    std::size_t st = e - 1;
    while (st > b && e - st < 4 && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    DecodedRune d = DecodeRune(s.substr(0, e), st);
    if (st + d.size != e || !IsSpace(d.rune)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

namespace {
bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, f(d.rune));
    i += d.size;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  if (isASCII(s)) return ToLowerASCII(s);
  return mapRunes(s, [](char32_t r) { return char32_t(utf8proc_tolower(utf8proc_int32_t(r))); });
}

std::string ToUpper(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
  }
  return mapRunes(s, [](char32_t r) {
    // ß has no single-character upper case in the simple mapping Go uses.
    if (r == 0xDF) return r;
    return char32_t(utf8proc_toupper(utf8proc_int32_t(r)));
  });
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a, i);
    DecodedRune y = DecodeRune(b, j);
    i += x.size;
    j += y.size;
    if (x.rune == y.rune) continue;
    auto xr = utf8proc_int32_t(x.rune), yr = utf8proc_int32_t(y.rune);
    if (utf8proc_tolower(xr) == utf8proc_tolower(yr)) continue;
    if (utf8proc_toupper(xr) == utf8proc_toupper(yr)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimASCIISpaceView(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace platform::text
