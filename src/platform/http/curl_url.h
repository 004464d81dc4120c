#pragma once
// One part of a URL held by libcurl's URL API.
#include <curl/curl.h>

#include <string>

namespace platform::http {

// The part as libcurl gives it, "" when the URL has none.
std::string curlURLPart(CURLU* u, CURLUPart part);

}  // namespace platform::http
