#pragma once
// Minimal UTF-8 decoding with Go's rules: a bad byte decodes as U+FFFD of length 1.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::view {

inline constexpr char32_t kBadRune = 0xFFFD;

// The code point at the start of s and its length in bytes (s must not be empty).
std::pair<char32_t, size_t> decodeUTF8(std::string_view s);
void appendUTF8(std::string& out, char32_t cp);

}  // namespace platform::view
