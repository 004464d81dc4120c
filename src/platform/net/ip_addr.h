#pragma once
// IP addresses and the one rule set for which of them count as private or local:
// the monitor probe and the outbound HTTP client refuse those at connect time.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace platform::net {

// An IPv4 (4 bytes used) or IPv6 address.
struct IPAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  // A literal only (brackets allowed), no resolution; text holding a NUL is no address.
  static std::optional<IPAddr> parse(std::string_view text);
  static std::optional<IPAddr> fromSockaddr(const sockaddr* sa);
  // The IPv4 address inside ::ffff:a.b.c.d, or the address itself.
  IPAddr unmapped() const;
  std::string str() const;
  bool operator==(const IPAddr&) const = default;
};

// Loopback, private, link-local unicast, multicast (224.0.0.0/4, ff00::/8), unspecified and
// the reserved ranges 0.0.0.0/8, 100.64.0.0/10, 192.0.0.0/24, 198.18.0.0/15, 240.0.0.0/4
// (broadcast included), site-local fec0::/10, the discard prefix 100::/64 and the NAT64
// prefixes 64:ff9b::/96 and 64:ff9b:1::/48. IPv6 forms that carry an IPv4 address are
// judged by it: IPv4-mapped ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d,
// IPv4-compatible ::a.b.c.d and 6to4 2002:aabb:ccdd::/48.
bool isPrivateIP(const IPAddr& ip);
bool isLoopbackIP(const IPAddr& ip);

// All IPv4 and IPv6 addresses of a name through the system resolver; errors read
// "lookup <host>: no such host".
std::expected<std::vector<IPAddr>, std::string> resolveHostAddrs(const std::string& host);

}  // namespace platform::net
