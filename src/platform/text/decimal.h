#pragma once
// Reading decimal integers from query, form and file values.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::text {

// An optional "+" or "-" and decimal digits, nothing around them, within 64 bits; else nullopt.
inline std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace platform::text
