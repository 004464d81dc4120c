#pragma once
// UTF-8 decoding with Go's rules: an invalid or truncated sequence, an overlong
// form, a surrogate or a value past U+10FFFF decodes as U+FFFD of width 1.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // 0 only at the end of the input
};

// Decodes the rune that starts at s[i].
DecodedRune DecodeRune(std::string_view s, std::size_t i = 0);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Each byte that is not part of a valid sequence becomes U+FFFD.
std::string RepairUTF8(std::string_view s);

// Go's strings.ToValidUTF8: each run of invalid bytes becomes one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Number of characters, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace platform::text
