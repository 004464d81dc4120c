// The PNG writer's files read back exactly, by a strict reader: every chunk's CRC, the zlib
// stream's header and checksum (zlib's own inflate), and the pixels through stb_image.
#include <gtest/gtest.h>

#include <stb_image.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/rgba_png.h"

namespace {

using platform::image::Rgba;

std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// The pixel at (x, y) of the test pattern: opaque and translucent colours that vary along both axes.
Rgba pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13), static_cast<std::uint8_t>(x ^ y),
          static_cast<std::uint8_t>((x + y) % 3 == 0 ? 128 : 255)};
}

TEST(RgbaPng, FilesReadBackExactly) {
  const Rgba bg{240, 241, 250, 255};
  struct Case {
    int w, h;
    bool drawn;  // the pattern over the background, or the background alone
  };
  const std::vector<Case> cases = {{1, 1, true}, {120, 48, false}, {170, 48, true}, {333, 7, true}, {4096, 2, true}};
  platform::image::RgbaPng img;  // one object for every picture: nothing of the last may remain
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    img.reset(c.w, c.h, bg);
    if (c.drawn)
      for (int y = 0; y < c.h; ++y)
        for (int x = (y % 2); x < c.w; x += 2) img.set(x, y, pattern(x, y));
    img.set(-1, 0, {0, 0, 0, 0});  // outside: ignored
    img.set(c.w, c.h, {0, 0, 0, 0});
    auto png = img.encode();
    ASSERT_TRUE(png) << png.error().what();

    ASSERT_EQ(png->compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    std::vector<std::string> types;
    std::string idat;
    for (std::size_t at = 8; at < png->size();) {
      ASSERT_LE(at + 12, png->size());
      std::uint32_t n = be32(*png, at);
      ASSERT_LE(at + 12 + n, png->size());
      std::string type = png->substr(at + 4, 4);
      auto crc = crc32(0, reinterpret_cast<const Bytef*>(png->data() + at + 4), n + 4);
      EXPECT_EQ(crc, be32(*png, at + 8 + n)) << type;
      if (type == "IHDR") {
        ASSERT_EQ(n, 13u);
        EXPECT_EQ(be32(*png, at + 8), std::uint32_t(c.w));
        EXPECT_EQ(be32(*png, at + 12), std::uint32_t(c.h));
        EXPECT_EQ(png->substr(at + 16, 5), std::string("\x08\x06\x00\x00\x00", 5));
      }
      if (type == "IDAT") idat += png->substr(at + 8, n);
      types.push_back(type);
      at += 12 + n;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Unfiltered rows, each a filter byte and the row's pixels.
    std::size_t stride = 1 + std::size_t(c.w) * 4;
    std::vector<Bytef> raw(stride * c.h + 1);
    uLongf rawLen = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
    ASSERT_EQ(rawLen, stride * c.h);

    int w = 0, h = 0, comp = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> px(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()), int(png->size()), &w, &h, &comp, 4),
        stbi_image_free);
    ASSERT_TRUE(px);
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    EXPECT_EQ(comp, 4);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        Rgba want = c.drawn && (x % 2) == (y % 2) ? pattern(x, y) : bg;
        const unsigned char* p = px.get() + (std::size_t(y) * w + x) * 4;
        if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != want.a) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
