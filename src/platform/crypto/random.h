#pragma once
// Uniform random integers and bytes from the secure random source, for code that draws many
// small numbers (captcha pictures): one buffer of random bytes is read per 2 KiB drawn instead
// of one call to the source per value.
#include <cstddef>
#include <cstdint>

namespace platform::crypto {

// Draws from a buffer refilled on demand (rejection sampling, no modulo bias). One object per
// thread.
class SecureRandom {
 public:
  // A value in 0..n-1 (0 when n is 0); n up to 65536 takes two bytes. A random-source failure is
  // remembered in ok().
  std::uint32_t uniform(std::uint32_t n);
  // Fills out with n random bytes.
  void bytes(unsigned char* out, std::size_t n);
  bool ok() const { return ok_; }

 private:
  unsigned char buf_[2048];
  std::size_t pos_ = sizeof buf_;
  bool ok_ = true;
};

}  // namespace platform::crypto
