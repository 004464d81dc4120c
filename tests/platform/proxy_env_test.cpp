/*
 * Checks which proxy, if any, is chosen for a URL under given settings. Each case carries its
 * settings as a value handed to ProxyForURL, and an empty result means a direct connection.
 */
#include "platform/http/proxy_env.h"

#include <gtest/gtest.h>

using platform::http::ProxyEnvironment;
using platform::http::ProxyForURL;

TEST(ProxyEnv, ChoiceForAURL) {
  struct Case {
    const char* name;
    // In order: the proxy for http, the proxy for https, the no_proxy list, and the CGI flag,
    // which makes the http proxy be ignored.
    ProxyEnvironment env;
    const char* url;
    const char* want;
  };
  const std::string p = "http://proxy.example:3128";
  const Case cases[] = {
      {"http uses the http proxy", {p, "", "", false}, "http://site.example/x", "http://proxy.example:3128"},
      {"https uses only the https proxy", {p, "", "", false}, "https://site.example/", ""},
      {"https proxy", {"", "https://sp.example:8443", "", false}, "https://site.example/", "https://sp.example:8443"},
      {"no scheme means http", {"proxy.example:3128", "", "", false}, "http://a.example/", "http://proxy.example:3128"},
      {"socks kept", {"socks5://s.example:1080", "", "", false}, "http://a.example/", "socks5://s.example:1080"},
      {"localhost is direct", {p, "", "", false}, "http://localhost:8080/", ""},
      {"loopback v4 is direct", {p, "", "", false}, "http://127.0.0.9/", ""},
      {"loopback v6 is direct", {p, "", "", false}, "http://[::1]:80/", ""},
      {"CGI refuses HTTP_PROXY", {p, "", "", true}, "http://a.example/", ""},
      {"no_proxy star", {p, "", "*", false}, "http://a.example/", ""},
      {"no_proxy domain and subdomains", {p, "", "b.test, example.com", false}, "http://www.example.com/", ""},
      {"no_proxy domain itself", {p, "", "example.com", false}, "http://EXAMPLE.com/", ""},
      {"no_proxy dot form skips the bare domain", {p, "", ".example.com", false}, "http://example.com/", "http://proxy.example:3128"},
      {"no_proxy star-dot form", {p, "", "*.example.com", false}, "http://a.example.com/", ""},
      {"no_proxy suffix is not a label match", {p, "", "ample.com", false}, "http://example.com/", "http://proxy.example:3128"},
      {"no_proxy port must match", {p, "", "example.com:8080", false}, "http://example.com/", "http://proxy.example:3128"},
      {"no_proxy port matches", {p, "", "example.com:8080", false}, "http://example.com:8080/", ""},
      {"no_proxy default port", {p, "", "example.com:80", false}, "http://example.com/", ""},
      {"no_proxy CIDR", {p, "", "10.0.0.0/8", false}, "http://10.1.2.3/", ""},
      {"no_proxy CIDR miss", {p, "", "10.0.0.0/8", false}, "http://11.1.2.3/", "http://proxy.example:3128"},
      {"no_proxy IP", {p, "", "192.0.2.7", false}, "http://192.0.2.7:81/", ""},
      {"no_proxy IPv6", {p, "", "[2001:db8::1]", false}, "http://[2001:db8::1]/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyForURL(c.env, c.url), c.want) << c.name;
  }
}
