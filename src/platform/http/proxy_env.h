#pragma once
// Outbound proxies from the environment, read as Go's net/http reads them: HTTP_PROXY or
// http_proxy for http URLs, HTTPS_PROXY or https_proxy for https URLs (the upper-case name wins
// when both are set), NO_PROXY or no_proxy for exceptions; ALL_PROXY is not read. libcurl's own
// reading differs (it ignores upper-case HTTP_PROXY and honours ALL_PROXY), so every client sets
// the proxy of each request explicitly.
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace platform::http {

struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;  // REQUEST_METHOD set: HTTP_PROXY may come from a request header and is not used
};

ProxyEnvironment ProxyEnvironmentFromEnv();

// The proxy URL for a request to url, "" for a direct connection. A proxy written without a
// scheme is taken as http://. Loopback hosts and "localhost" never use a proxy.
std::string ProxyForURL(const ProxyEnvironment& env, std::string_view url);

// Sets CURLOPT_PROXY of the handle for a request to url from the environment ("" disables
// libcurl's own reading of the variables).
void SetProxyFromEnvironment(CURL* handle, std::string_view url);

}  // namespace platform::http
