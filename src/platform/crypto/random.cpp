/*
 * Serves bytes from a buffered random source; uniform builds its integers on bytes, and both share
 * the read position and failure flag.
 */
#include "platform/crypto/random.h"

#include <cstring>

#include "platform/crypto/crypto.h"

namespace platform::crypto {

void SecureRandom::bytes(unsigned char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (pos_ >= sizeof buf_) {
      if (!fillRandom(buf_, sizeof buf_)) {
        ok_ = false;
        std::memset(buf_, 0, sizeof buf_);
      }
      pos_ = 0;
    }
    out[i] = buf_[pos_++];
  }
}

std::uint32_t SecureRandom::uniform(std::uint32_t n) {
  if (n == 0) return 0;
  // Values at or above the largest multiple of n are drawn again.
  const std::size_t width = n <= 65536 ? 2 : 4;
  const std::uint64_t span = std::uint64_t(1) << (8 * width);
  // For n = 10 and two bytes, 65536 % 10 is 6, so limit is 65530 and each remainder has 6553
  // values.
  const std::uint64_t limit = span - span % n;
  for (;;) {
    unsigned char b[4];
    bytes(b, width);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | b[i];
    if (v < limit || !ok_) return v % n;
  }
}

}  // namespace platform::crypto
