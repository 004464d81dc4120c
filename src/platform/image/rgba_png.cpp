#include "platform/image/rgba_png.h"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

namespace platform::image {

namespace zlib = boost::beast::zlib;

struct RgbaPng::Deflater {
  zlib::deflate_stream stream;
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

// A chunk's length is written first as a placeholder; the CRC covers type and data.
void endChunk(std::string& out, std::size_t start) {
  std::size_t dataLen = out.size() - start - 8;
  setU32(out, start, static_cast<std::uint32_t>(dataLen));
  boost::crc_32_type crc;
  crc.process_bytes(out.data() + start + 4, dataLen + 4);
  putU32(out, crc.checksum());
}

std::size_t beginChunk(std::string& out, std::string_view type) {
  std::size_t start = out.size();
  putU32(out, 0);
  out.append(type);
  return start;
}

std::uint32_t adler32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = 1, b = 0;
  while (n > 0) {
    // 5552 bytes is the most that cannot overflow b before the modulo.
    std::size_t k = std::min<std::size_t>(n, 5552);
    n -= k;
    for (; k > 0; --k) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return b << 16 | a;
}

}  // namespace

RgbaPng::RgbaPng() : deflater_(std::make_unique<Deflater>()) {
  deflater_->stream.reset(kLevel, kWindowBits, kMemLevel, zlib::Strategy::normal);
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
  try {
    std::string out;
    auto& ds = deflater_->stream;
    ds.reset();
    std::size_t bound = ds.upper_bound(rows_.size());
    out.reserve(8 + 25 + 12 + 2 + bound + 4 + 12);
    out.append("\x89PNG\r\n\x1a\n", 8);

    std::size_t at = beginChunk(out, "IHDR");
    putU32(out, static_cast<std::uint32_t>(w_));
    putU32(out, static_cast<std::uint32_t>(h_));
    out.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    endChunk(out, at);

    at = beginChunk(out, "IDAT");
    // zlib header: deflate with a 4 KiB window (CINFO 4), fastest level; the check bits make
    // the pair a multiple of 31.
    constexpr unsigned cmf = 0x48, flg = 31 - (cmf * 256) % 31;
    out.push_back(static_cast<char>(cmf));
    out.push_back(static_cast<char>(flg));
    std::size_t dataAt = out.size();
    out.resize(dataAt + bound);
    zlib::z_params zp;
    zp.next_in = rows_.data();
    zp.avail_in = rows_.size();
    zp.next_out = out.data() + dataAt;
    zp.avail_out = bound;
    boost::system::error_code ec;
    ds.write(zp, zlib::Flush::finish, ec);
    // With room for the bound, one call ends the stream.
    if (ec != zlib::error::end_of_stream || zp.avail_in != 0) return fail("png: deflate failed");
    out.resize(dataAt + zp.total_out);
    putU32(out, adler32(rows_.data(), rows_.size()));
    endChunk(out, at);

    at = beginChunk(out, "IEND");
    endChunk(out, at);
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("png: ") + e.what());
  }
}

}  // namespace platform::image
