/*
 * Turns bytes into runes and back, and replaces what is not valid UTF-8. DecodeRune does the
 * checking for the rest: it reports a bad byte as kRuneError with size 1, and badAt tells that
 * apart from a genuine U+FFFD, which takes three bytes. The scanning functions advance by the
 * returned size, which is at least 1 inside the input, so their loops end.
 */
#include "platform/text/utf8.h"

namespace platform::text {

DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t n = s.size() - i;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  // C0 and C1 could only encode values below 0x80, so two-byte leads start at C2. Bytes C3 A9 give
  // 3 << 6 | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    // Only the lead is consumed on failure, so the next byte is decoded afresh: in C3 41 the 41
    // still comes out as "A".
    return {kRuneError, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
    if (cont(1, lo, hi) && cont(2))
      return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    return {kRuneError, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0 a second byte below 0x90 would be an overlong form; after F4 one above 0x8F would
    // pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
    return {kRuneError, 1};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

namespace {
// True when the byte at i starts a bad sequence (U+FFFD of width 1 that was not
// literally U+FFFD in the input).
bool badAt(const DecodedRune& d) { return d.rune == kRuneError && d.size == 1; }
}  // namespace

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    DecodedRune d = DecodeRune(s, i);
    if (badAt(d)) return false;
    i += d.size;
  }
  return true;
}

std::string RepairUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (badAt(d)) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, d.size));
      i += d.size;
    }
  }
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (badAt(d)) {
      // One replacement per run: "a", FF, FE, "b" with "?" gives "a?b". An empty replacement just
      // drops the run.
      if (!inBad) out.append(replacement);
      inBad = true;
      ++i;
    } else {
      inBad = false;
      out.append(s.substr(i, d.size));
      i += d.size;
    }
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

}  // namespace platform::text
