#pragma once
// Text helpers with the meaning Go code takes for granted: Unicode white space,
// simple per-character case mapping, case-insensitive comparison.
#include <string>
#include <string_view>

namespace platform::text {

// Unicode White_Space (Go's unicode.IsSpace).
bool IsSpace(char32_t r);

// Removes leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpaceView(std::string_view s);
std::string TrimSpace(std::string_view s);
// Removes leading and trailing ASCII white space only (" \t\n\v\f\r"), for protocol text
// and settings where other Unicode spaces are data.
std::string_view TrimASCIISpaceView(std::string_view s);

// Lower-/upper-cases every character (Go's strings.ToLower/ToUpper). Invalid
// bytes in non-ASCII text come out as U+FFFD, as Go's do.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only lower-casing, for protocol tokens (schemes, hosts, header names).
std::string ToLowerASCII(std::string_view s);

// Equal ignoring letter case under simple case folding (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

// Removes every trailing occurrence of the byte c ("https://x//" -> "https://x").
std::string_view TrimRightChar(std::string_view s, char c);

}  // namespace platform::text
