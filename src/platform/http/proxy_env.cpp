/*
 * Picks the proxy for an outbound request from environment variables. ProxyEnvironmentFromEnv
 * takes a snapshot of the variables, ProxyForURL chooses the value for the URL's scheme and then
 * looks for reasons to go direct, and SetProxyFromEnvironment puts the outcome on a curl handle.
 * An empty string means a direct connection all the way through. Hosts and exception entries are
 * brought to one form first (lower case, no brackets, addresses as 16 bytes), so that the matching
 * is plain comparison.
 */
#include "platform/http/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/curl_url.h"
#include "platform/text/text.h"

namespace platform::http {

namespace {

// An empty variable counts as unset: with HTTP_PROXY="" the lower-case name is still read.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

struct IP {
  std::array<unsigned char, 16> b{};  // IPv4 as IPv4-mapped IPv6
};

std::optional<IP> parseIP(std::string_view s) {
  std::string t(s);
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IP& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.b.data(), prefix, 12) == 0;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip.b[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), one, 16) == 0;
}

// Compares the first bits of both addresses, a byte at a time. With bits = 12 the first byte is
// compared whole and the second under the mask 0xf0; bits = 0 matches everything.
bool prefixMatch(const IP& a, const IP& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.b[i] & mask) != (b.b[i] & mask)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" into its parts; false without a port.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // For "[::1]:80" the closing bracket is at 4, so the host is "::1" and the port starts at 6.
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, which the caller then takes whole
  // as a host.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Tries the comma-separated entries in turn until one matches; an entry that does not parse is
// skipped and does not end the search. Entries are lower-cased here, so host must arrive in lower
// case and without brackets.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port,
                    const std::optional<IP>& ip) {
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string p = text::ToLower(text::TrimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    // A range only applies when the host is an address literal; names are not resolved.
    if (auto slash = p.find('/'); slash != std::string::npos) {  // CIDR
      auto net = parseIP(std::string_view(p).substr(0, slash));
      std::string bitsText = p.substr(slash + 1);
      char* end = nullptr;
      long bits = std::strtol(bitsText.c_str(), &end, 10);
      if (!net || bitsText.empty() || *end != '\0') continue;
      long max = isV4(*net) ? 32 : 128;
      if (bits < 0 || bits > max) continue;
      if (ip && isV4(*net) == isV4(*ip) && prefixMatch(*net, *ip, static_cast<int>(isV4(*net) ? bits + 96 : bits)))
        return true;
      continue;
    }
    std::string phost, pport;
    if (splitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    }
    if (auto pip = parseIP(phost)) {
      if (ip && pip->b == ip->b && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "*.example.com" and ".example.com" cover subdomains only, while "example.com" covers the
    // host itself too. The leading dot kept for the suffix test stops "badexample.com" from
    // matching.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost.front() != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) return true;
  }
  return false;
}

std::string withScheme(const std::string& proxy) {
  if (proxy.empty()) return {};
  // Go takes a value without scheme://host as host[:port] of an http proxy.
  auto sep = proxy.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 >= proxy.size()) return "http://" + proxy;
  return proxy;
}

}  // namespace

ProxyEnvironment ProxyEnvironmentFromEnv() {
  ProxyEnvironment e;
  e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = envAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  e.cgi = cgi != nullptr && *cgi != '\0';
  return e;
}

// An unusable URL or a scheme other than http and https also yields "". CURLU_NON_SUPPORT_SCHEME
// lets such schemes through the parse, and they then find no proxy value. The unique_ptr frees the
// curl handle on every return.
std::string ProxyForURL(const ProxyEnvironment& env, std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return {};
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return {};
  std::string scheme = text::ToLowerASCII(curlURLPart(u.get(), CURLUPART_SCHEME));
  std::string proxy;
  if (scheme == "https") {
    proxy = env.httpsProxy;
  } else if (scheme == "http") {
    if (env.cgi) return {};
    proxy = env.httpProxy;
  }
  proxy = withScheme(proxy);
  if (proxy.empty()) return {};

  std::string host = text::ToLower(curlURLPart(u.get(), CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = curlURLPart(u.get(), CURLUPART_PORT);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host == "localhost") return {};
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return {};
  if (noProxyMatches(env.noProxy, host, port, ip)) return {};
  return proxy;
}

void SetProxyFromEnvironment(CURL* handle, std::string_view url) {
  // The environment is read again for each call. libcurl copies the string, so the local may go
  // away afterwards.
  std::string proxy = ProxyForURL(ProxyEnvironmentFromEnv(), url);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
}

}  // namespace platform::http
