#pragma once
// OpenSSL EVP, secure random and base64 helpers shared by every module.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 32> hmacSha256(std::string_view key, std::string_view data);
std::string hexLower(const std::uint8_t* data, std::size_t n);

// One AES-128 block, no chaining and no IV.
std::array<std::uint8_t, 16> aes128EncryptBlock(const std::array<std::uint8_t, 16>& key,
                                               const std::array<std::uint8_t, 16>& block);
std::array<std::uint8_t, 16> aes128DecryptBlock(const std::array<std::uint8_t, 16>& key,
                                               const std::array<std::uint8_t, 16>& block);

// Secure random bytes; aborts only if the system source is broken.
std::string randomBytes(std::size_t n);
// Secure random bytes, or false when the system source fails (callers with a fallback).
bool fillRandom(void* out, std::size_t n);

// Constant-time comparison; unequal lengths compare unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Standard alphabet with "=" padding.
std::string base64StdEncode(std::string_view data);
// URL-safe alphabet with "=" padding.
std::string base64URLEncode(std::string_view data);
// URL-safe alphabet without padding.
std::string base64RawURLEncode(std::string_view data);
// URL-safe alphabet, no padding accepted; CR and LF are skipped like Go's decoder does.
// Errors read "illegal base64 data at input byte N".
platform::Result<std::string> base64RawURLDecode(std::string_view text);

}  // namespace platform::crypto
