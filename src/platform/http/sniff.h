#pragma once
// Content-type detection from the first bytes of a body (the WHATWG sniffing
// table as net/http uses it) and content types by file extension.
#include <string>
#include <string_view>

namespace platform::http {

// Looks at most at the first 512 bytes; "application/octet-stream" when nothing fits.
std::string detectContentType(std::string_view data);

// ".css" -> "text/css; charset=utf-8"; "" when unknown. Case-insensitive.
std::string typeByExtension(std::string_view ext);

}  // namespace platform::http
