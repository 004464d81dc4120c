#include "platform/crypto/random.h"

#include <cstring>

#include "platform/crypto/crypto.h"

namespace platform::crypto {

std::uint32_t SecureRandom::next32() {
  if (pos_ + 4 > sizeof buf_) {
    if (!fillRandom(buf_, sizeof buf_)) {
      ok_ = false;
      std::memset(buf_, 0, sizeof buf_);
    }
    pos_ = 0;
  }
  std::uint32_t v;
  std::memcpy(&v, buf_ + pos_, 4);
  pos_ += 4;
  return v;
}

std::uint32_t SecureRandom::uniform(std::uint32_t n) {
  if (n == 0) return 0;
  // Values at or above the largest multiple of n are drawn again.
  const std::uint64_t span = std::uint64_t(1) << 32;
  const std::uint64_t limit = span - span % n;
  for (;;) {
    std::uint32_t v = next32();
    if (v < limit || !ok_) return v % n;
  }
}

}  // namespace platform::crypto
