/*
 * Decides whether a socket may be opened to a given IP and port. socketAddressAllowed() unpacks
 * libcurl's address and asks addressAllowed(), which passes public addresses at once and tests
 * private ones against the rules, then against the environment's proxies. That proxy list is
 * resolved on demand and kept in a mutex-guarded cache shared by all callers.
 */
#include "platform/net/address_guard.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/http/curl_url.h"
#include "platform/http/proxy_env.h"

namespace platform::net {

// The proxies of the environment, as the clients read them (re-read when they change).
std::vector<ProxyEndpoint> proxyEndpoints() {
  static std::mutex mu;
  static std::string cachedKey;
  static std::vector<ProxyEndpoint> cached;
  const http::ProxyEnvironment env = http::ProxyEnvironmentFromEnv();
  // The newline keeps the key non-empty even when no proxy is set, so the first call can't match
  // the initial empty cachedKey.
  const std::string key = env.httpProxy + "\n" + env.httpsProxy;
  std::lock_guard lock(mu);
  if (key == cachedKey) return cached;
  std::vector<ProxyEndpoint> out;
  for (const std::string& v : {env.httpProxy, env.httpsProxy}) {
    if (v.empty()) continue;
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, v.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
      continue;
    }
    std::string h = http::curlURLPart(u.get(), CURLUPART_HOST);
    std::string port = http::curlURLPart(u.get(), CURLUPART_PORT);
    int p = port.empty() ? 0 : std::atoi(port.c_str());
    // An IPv6 host comes in brackets: "[::1]" becomes "::1" for the parser.
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    if (auto ip = IPAddr::parse(h)) {
      out.push_back({*ip, p});
    } else if (auto addrs = resolveHostAddrs(h)) {
      for (const auto& a : *addrs) out.push_back({a, p});
    }
  }
  cachedKey = key;
  cached = out;
  return out;
}

bool addressAllowed(const IPAddr& ip, int port, const AddressRules& rules) {
  if (!isPrivateIP(ip)) return true;
  if (rules.loopback && isLoopbackIP(ip)) return true;
  IPAddr plain = ip.unmapped();
  for (const auto& e : rules.exact)
    if (e.unmapped() == plain) return true;
  if (rules.allowPort != 0 && port == rules.allowPort)
    for (const auto& e : rules.allowIPs)
      if (e.unmapped() == plain) return true;
  for (const auto& p : proxyEndpoints())  // only reached for refused addresses
    if (p.ip.unmapped() == plain && (p.port == 0 || p.port == port)) return true;
  return false;
}

bool socketAddressAllowed(const curl_sockaddr* addr, const AddressRules& rules, std::string* refusedIP) {
  auto ip = IPAddr::fromSockaddr(&addr->addr);
  int port = 0;
  // sockaddr ports are in network byte order, while the rules hold host order. A family other than
  // these two keeps port 0.
  if (addr->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_port);
  if (addr->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_port);
  if (ip && addressAllowed(*ip, port, rules)) return true;
  if (refusedIP) *refusedIP = ip ? ip->str() : "unknown address";
  return false;
}

}  // namespace platform::net
