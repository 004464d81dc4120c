#include "support/captcha_decoder.h"

#include <stb_image.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace testsupport {

namespace {

// The font, kept apart from the server's copy so a wrong glyph there shows up here.
struct Glyph {
  char ch;
  std::array<const char*, 7> rows;
};
const Glyph kFont[] = {
    {'2', {"11111", "00001", "00001", "11111", "10000", "10000", "11111"}},
    {'3', {"11111", "00001", "00001", "01111", "00001", "00001", "11111"}},
    {'4', {"10001", "10001", "10001", "11111", "00001", "00001", "00001"}},
    {'5', {"11111", "10000", "10000", "11111", "00001", "00001", "11111"}},
    {'6', {"11111", "10000", "10000", "11111", "10001", "10001", "11111"}},
    {'7', {"11111", "00001", "00001", "00010", "00100", "00100", "00100"}},
    {'8', {"11111", "10001", "10001", "11111", "10001", "10001", "11111"}},
    {'9', {"11111", "10001", "10001", "11111", "00001", "00001", "11111"}},
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
    {'C', {"01111", "10000", "10000", "10000", "10000", "10000", "01111"}},
    {'D', {"11110", "10001", "10001", "10001", "10001", "10001", "11110"}},
    {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
    {'F', {"11111", "10000", "10000", "11110", "10000", "10000", "10000"}},
    {'G', {"01111", "10000", "10000", "10111", "10001", "10001", "01111"}},
    {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'J', {"00111", "00001", "00001", "00001", "00001", "10001", "01110"}},
    {'K', {"10001", "10010", "10100", "11000", "10100", "10010", "10001"}},
    {'M', {"10001", "11011", "10101", "10001", "10001", "10001", "10001"}},
    {'N', {"10001", "11001", "10101", "10011", "10001", "10001", "10001"}},
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'Q', {"01110", "10001", "10001", "10001", "10101", "10010", "01101"}},
    {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
    {'S', {"01111", "10000", "10000", "01110", "00001", "00001", "11110"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100"}},
    {'W', {"10001", "10001", "10001", "10001", "10101", "11011", "10001"}},
    {'X', {"10001", "10001", "01010", "00100", "01010", "10001", "10001"}},
    {'Y', {"10001", "10001", "01010", "00100", "00100", "00100", "00100"}},
    {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
};

struct Image {
  int w = 0, h = 0;
  const unsigned char* px = nullptr;
  uint32_t at(int x, int y) const {
    const unsigned char* p = px + (std::size_t(y) * w + x) * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
};

// The glyph fits when every ink cell is one opaque colour and no blank cell is wholly that colour.
bool fits(const Image& img, const Glyph& g, int x0, int y0) {
  std::optional<uint32_t> ink;
  for (int j = 0; j < 7; ++j)
    for (int k = 0; k < 5; ++k) {
      bool on = g.rows[j][k] == '1';
      bool whole = true;
      for (int yy = 0; yy < 4; ++yy)
        for (int xx = 0; xx < 4; ++xx) {
          uint32_t c = img.at(x0 + 4 * k + xx, y0 + 4 * j + yy);
          if (on) {
            if ((c & 0xff) != 0xff) return false;
            if (!ink) ink = c;
            if (c != *ink) return false;
          } else if (ink && c != *ink) {
            whole = false;
          }
        }
      if (!on && ink && whole) return false;
    }
  return ink.has_value();
}

}  // namespace

std::optional<std::string> decodeCaptchaPNG(std::string_view png) {
  int w = 0, h = 0, n = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> px(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()), &w, &h,
                            &n, 4),
      stbi_image_free);
  if (!px || h != 48) return std::nullopt;
  int len = w == 120 ? 4 : w == 144 ? 5 : w == 170 ? 6 : 0;
  if (len == 0) return std::nullopt;
  Image img{w, h, px.get()};
  std::string code;
  for (int i = 0; i < len; ++i) {
    int x0 = (w + 6 - 26 * len) / 2 + 26 * i;
    char found = 0;
    int matches = 0;
    for (int jitter = 0; jitter <= 4; ++jitter)
      for (const auto& g : kFont)
        if (fits(img, g, x0, 8 + jitter) && found != g.ch) {
          found = g.ch;
          ++matches;
        }
    if (matches != 1) return std::nullopt;
    code += found;
  }
  return code;
}

std::optional<std::string> decodeCaptchaDataURL(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : url) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    acc = acc << 6 | uint32_t(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return decodeCaptchaPNG(out);
}

}  // namespace testsupport
