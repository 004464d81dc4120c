#pragma once
// Go's net/url escaping rules per URL component (internal to platform/text).
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

enum class EscapeMode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool shouldEscape(unsigned char c, EscapeMode mode);
std::string urlEscape(std::string_view s, EscapeMode mode);
std::optional<std::string> urlUnescape(std::string_view s, EscapeMode mode);
// True when s needs no change to be a valid escaped form for mode.
bool validEncoded(std::string_view s, EscapeMode mode);

}  // namespace platform::text
