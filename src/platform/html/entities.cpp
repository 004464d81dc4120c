#include "platform/html/entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/utf8.h"

namespace platform::html {

namespace {

struct NamedReference {
  const char* name;
  const char* value;
};
struct NumericReplacement {
  std::uint32_t from;
  std::uint32_t to;
};

#include "platform/html/entity_table.inc"

constexpr std::size_t kMaxNameLength = 32;

const char* lookupName(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != std::end(kNamedReferences) && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// s[i] is the "&" of a numeric reference "&#..."; appends its text and returns the index
// after it, or i when no digit follows (the "&" is then literal).
std::size_t numeric(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 2;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  std::size_t start = j;
  std::uint32_t cp = 0;
  bool big = false;
  while (j < s.size() && (hex ? isHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
    int d = hex ? hexValue(s[j]) : s[j] - '0';
    if (!big) {
      cp = cp * (hex ? 16 : 10) + d;
      if (cp > 0x10FFFF) big = true;
    }
    ++j;
  }
  if (j == start) return i;
  if (j < s.size() && s[j] == ';') ++j;
  if (big || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = text::kRuneError;
  } else {
    for (const auto& r : kNumericReplacements) {
      if (r.from == cp) {
        cp = r.to;
        break;
      }
    }
  }
  text::AppendRune(out, cp);
  return j;
}

bool nameChar(char c) { return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';'; }

// s[i] is the "&" of a possible named reference; appends its text and returns the index after it.
std::size_t named(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < s.size() && j - (i + 1) < kMaxNameLength && nameChar(s[j])) ++j;
  if (j == i + 1) return i;
  if (j < s.size() && s[j] == ';') ++j;
  std::string_view name = s.substr(i + 1, j - (i + 1));
  if (const char* v = lookupName(name)) {
    out += v;
    return j;
  }
  // The legacy names that may stand without ";": the longest one that starts the text.
  for (std::size_t n = name.size() - 1; n >= 2; --n) {
    if (const char* v = lookupName(name.substr(0, n))) {
      out += v;
      return i + 1 + n;
    }
  }
  return i;
}

}  // namespace

std::string UnescapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t next = i + 1 < s.size() && s[i + 1] == '#' ? numeric(s, i, out) : named(s, i, out);
    if (next == i) {
      out += '&';
      ++i;
    } else {
      i = next;
    }
  }
  return out;
}

}  // namespace platform::html
