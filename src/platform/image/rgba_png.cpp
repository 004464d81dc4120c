#include "platform/image/rgba_png.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace platform::image {

// One deflate state for every picture of the object: deflateReset reuses its tables.
struct RgbaPng::Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

namespace {

// Fastest level; a 4 KiB window reaches several rows back, and the smaller tables keep the
// deflate state near 32 KiB.
constexpr int kLevel = 1;
constexpr int kWindowBits = 12;
constexpr int kMemLevel = 5;

void putU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void setU32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

std::size_t beginChunk(std::string& out, std::string_view type) {
  std::size_t start = out.size();
  putU32(out, 0);  // the length, set when the chunk ends
  out.append(type);
  return start;
}

// The CRC covers type and data.
void endChunk(std::string& out, std::size_t start) {
  std::size_t dataLen = out.size() - start - 8;
  setU32(out, start, static_cast<std::uint32_t>(dataLen));
  putU32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(out.data() + start + 4), static_cast<uInt>(dataLen + 4))));
}

}  // namespace

RgbaPng::RgbaPng() : deflater_(std::make_unique<Deflater>()) {
  deflater_->ready =
      deflateInit2(&deflater_->z, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}

RgbaPng::~RgbaPng() = default;

void RgbaPng::reset(int width, int height, Rgba fill) {
  w_ = std::clamp(width, 1, 4096);
  h_ = std::clamp(height, 1, 4096);
  rows_.resize(stride() * static_cast<std::size_t>(h_));
  std::uint8_t* first = rows_.data();
  first[0] = 0;  // filter type None
  for (int x = 0; x < w_; ++x) std::memcpy(first + 1 + 4 * x, &fill, 4);
  for (int y = 1; y < h_; ++y) std::memcpy(first + stride() * y, first, stride());
}

Result<std::string> RgbaPng::encode() {
  if (rows_.empty()) return fail("png: empty picture");
  if (!deflater_->ready) return fail("png: deflate unavailable");
  z_stream& z = deflater_->z;
  if (deflateReset(&z) != Z_OK) return fail("png: deflate failed");
  std::size_t bound = deflateBound(&z, static_cast<uLong>(rows_.size()));

  std::string out;
  out.reserve(8 + 25 + 12 + bound + 12);
  out.append("\x89PNG\r\n\x1a\n", 8);

  std::size_t at = beginChunk(out, "IHDR");
  putU32(out, static_cast<std::uint32_t>(w_));
  putU32(out, static_cast<std::uint32_t>(h_));
  out.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  endChunk(out, at);

  // zlib writes the stream's header and checksum itself.
  at = beginChunk(out, "IDAT");
  std::size_t dataAt = out.size();
  out.resize(dataAt + bound);
  z.next_in = rows_.data();
  z.avail_in = static_cast<uInt>(rows_.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + dataAt);
  z.avail_out = static_cast<uInt>(bound);
  // With room for the bound, one call ends the stream.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return fail("png: deflate failed");
  out.resize(dataAt + z.total_out);
  endChunk(out, at);

  at = beginChunk(out, "IEND");
  endChunk(out, at);
  return out;
}

}  // namespace platform::image
