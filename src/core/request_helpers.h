#pragma once
// Small questions many handlers ask of a request.
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace core {

// True for X-Requested-With "XMLHttpRequest" or an Accept header that contains
// "application/json" (the body is not read).
bool asksForJSON(const platform::http::Request& r);

// asksForJSON, or a form value _ajax of "1" (parses the form).
bool adminIsAjax(platform::http::Request& r);

// The client's address, normalised (an IPv4-mapped address as IPv4, IPv6 in canonical form).
// Forwarding headers count only when the peer is a trusted proxy (server.trusted_proxies;
// loopback and private peers when the key is absent): then the right-most X-Forwarded-For
// entry (the one our proxy appended) when it is an address, else X-Real-IP when it is one;
// otherwise the peer address. Ports and brackets are dropped.
std::string getClientIP(const platform::http::Request& r);

// The key the client counts under in rate and guessing limits: its address, an IPv6 client by
// its /64 (platform::net::clientLimitKey).
std::string clientLimitKey(const platform::http::Request& r);

// target trimmed when it is a path on this site ("/..." not followed by "/" or "\"),
// else "". Targets holding any control character or backslash are refused too.
std::string safeRedirect(std::string_view target);

}  // namespace core
