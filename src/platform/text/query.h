#pragma once
// URL escaping and query strings as Go's net/url does them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Query component: letters, digits and "-_.~" stay, space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// One path segment: like QueryEscape but space is %20 and "$&+:=@" stay.
std::string PathEscape(std::string_view s);
// Reverses QueryEscape ("+" is a space); nullopt on a malformed % escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Reverses PathEscape ("+" stays); nullopt on a malformed % escape.
std::optional<std::string> PathUnescape(std::string_view s);

// Query parameters; keys sorted, values in their order.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2"; malformed pairs (bad escapes, a ";" in the key) are dropped.
Values ParseQuery(std::string_view query);

// Form encoding with keys in sorted order: "a=1&b=x+y".
std::string EncodeForm(const Values& v);

}  // namespace platform::text
