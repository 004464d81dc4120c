#pragma once
// Small 8-bit RGBA pictures drawn pixel by pixel and encoded as PNG cheaply: the pixels are kept
// in PNG's own row layout (a filter byte before each row, every row unfiltered) and deflated at
// the fastest level with a 4 KiB window, so encoding copies nothing. An object keeps its buffers
// for the next picture; one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::image {

struct Rgba {
  std::uint8_t r, g, b, a;
};

class RgbaPng {
 public:
  RgbaPng();
  ~RgbaPng();
  RgbaPng(const RgbaPng&) = delete;
  RgbaPng& operator=(const RgbaPng&) = delete;

  // A new picture of width x height pixels (each 1..4096), all of colour fill.
  void reset(int width, int height, Rgba fill);
  int width() const { return w_; }
  int height() const { return h_; }
  // Pixels outside the picture are ignored.
  void set(int x, int y, Rgba c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    std::uint8_t* p = &rows_[static_cast<std::size_t>(y) * stride() + 1 + static_cast<std::size_t>(x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  // The PNG file's bytes.
  Result<std::string> encode();

 private:
  struct Deflater;
  std::size_t stride() const { return 1 + static_cast<std::size_t>(w_) * 4; }

  int w_ = 0, h_ = 0;
  std::vector<std::uint8_t> rows_;
  std::unique_ptr<Deflater> deflater_;
};

}  // namespace platform::image
