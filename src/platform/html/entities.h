#pragma once
// Decoding of HTML character references in text: the WHATWG named references (with and
// without the final ";" as the standard allows) and decimal or hexadecimal numeric ones.
#include <string>
#include <string_view>

namespace platform::html {

// Every reference decoded; "&" that starts no reference stays as it is. A numeric reference
// to NUL, a surrogate or past U+10FFFF gives U+FFFD; the C1 range is read as Windows-1252.
std::string UnescapeString(std::string_view s);

}  // namespace platform::html
