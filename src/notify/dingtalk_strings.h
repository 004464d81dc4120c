/*
 * Trims, lowercases and tests text by ASCII rules alone, independent of the locale, so the bytes
 * of multi-byte UTF-8 characters are never altered; trim and lower return copies and leave their
 * input as it was.
 */
#pragma once
// Small text helpers shared by the DingTalk files.
#include <string>
#include <string_view>

namespace notify::dingtalk_text {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace notify::dingtalk_text
