#pragma once
// The connect-time address check of outbound connections (libcurl's open-socket hook):
// private and local addresses are refused unless a rule lets them through. Checking the
// address actually connected to also covers redirects and changed DNS answers.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "platform/net/ip_addr.h"

namespace platform::net {

struct AddressRules {
  bool loopback = false;      // loopback addresses pass (tests)
  std::vector<IPAddr> exact;  // these addresses pass on any port
  // One host that passes at one port only (a configured service on the local network).
  std::vector<IPAddr> allowIPs;
  int allowPort = 0;
};

// True for a public address, or one the rules or a configured proxy let through (the
// operator's proxy may sit on a private address; connecting to it is not connecting to the target).
bool addressAllowed(const IPAddr& ip, int port, const AddressRules& rules);

// The check for one socket libcurl is about to open; refusedIP gets the address text on refusal.
bool socketAddressAllowed(const curl_sockaddr* addr, const AddressRules& rules, std::string* refusedIP);

// The addresses of the proxies named by the proxy variables (re-read when they change).
struct ProxyEndpoint {
  IPAddr ip;
  int port = 0;  // 0: any port
};
std::vector<ProxyEndpoint> proxyEndpoints();

}  // namespace platform::net
