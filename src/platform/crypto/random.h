#pragma once
// Uniform random integers from the secure random source, for code that draws many
// small numbers (captcha pictures).
#include <cstdint>
#include <cstddef>

namespace platform::crypto {

// Draws from a small buffer refilled on demand (rejection sampling, no modulo bias).
// One object per thread.
class SecureRandom {
 public:
  // A value in 0..n-1 (0 when n is 0). A random-source failure is remembered in ok().
  std::uint32_t uniform(std::uint32_t n);
  bool ok() const { return ok_; }

 private:
  std::uint32_t next32();
  unsigned char buf_[256];
  std::size_t pos_ = sizeof buf_;
  bool ok_ = true;
};

}  // namespace platform::crypto
