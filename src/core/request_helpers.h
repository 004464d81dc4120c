#pragma once
// Small questions many handlers ask of a request.
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace core {

// True for X-Requested-With "XMLHttpRequest", a form value _ajax of "1" (parses the
// form), or an Accept header that contains "application/json".
bool adminIsAjax(platform::http::Request& r);

// The client's address. Forwarding headers count only when the peer is a loopback or
// private address (a reverse proxy): then the right-most X-Forwarded-For entry (the
// one our proxy appended), else X-Real-IP; otherwise the peer address.
std::string getClientIP(const platform::http::Request& r);

// target trimmed when it is a path on this site ("/..." not followed by "/" or "\"),
// else "". Targets holding any control character or backslash are refused too.
std::string safeRedirect(std::string_view target);

// Loopback (127.0.0.0/8, ::1) or private (10/8, 172.16/12, 192.168/16, fc00::/7);
// an IPv4 address in IPv6 form counts as that IPv4 address.
bool isLoopbackOrPrivate(std::string_view ip);

// A request body parsed as JSON. A body that does not parse fails with T("error_bad_json")
// in the request's language: the parser's wording is no message for a visitor.
platform::Result<platform::json::OrderedJson> parseJSONBody(std::string_view body);

}  // namespace core
