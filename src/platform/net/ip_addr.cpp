#include "platform/net/ip_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace platform::net {

namespace {

bool v4In(const IPAddr& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  std::uint32_t addr = (std::uint32_t(ip.bytes[0]) << 24) | (std::uint32_t(ip.bytes[1]) << 16) |
                       (std::uint32_t(ip.bytes[2]) << 8) | std::uint32_t(ip.bytes[3]);
  std::uint32_t net = (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool v6PrefixIs(const IPAddr& ip, std::initializer_list<std::uint8_t> head, int bits) {
  std::array<std::uint8_t, 16> net{};
  std::copy(head.begin(), head.end(), net.begin());
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : std::uint8_t(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  // inet_pton reads up to the first NUL: "10.0.0.1\0junk" must not pass for 10.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IPAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IPAddr> IPAddr::fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

IPAddr IPAddr::unmapped() const {
  if (!v6) return *this;
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), prefix, 12) != 0) return *this;
  IPAddr v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  return v4;
}

std::string IPAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool isLoopbackIP(const IPAddr& raw) {
  IPAddr ip = raw.unmapped();
  if (!ip.v6) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

namespace {

bool privateIPv4(const IPAddr& ip) {
  return v4In(ip, 0, 0, 0, 0, 8)            // "this network", 0.0.0.0 included
         || v4In(ip, 10, 0, 0, 0, 8)        // private
         || v4In(ip, 100, 64, 0, 0, 10)     // carrier-grade NAT
         || v4In(ip, 127, 0, 0, 0, 8)       // loopback
         || v4In(ip, 169, 254, 0, 0, 16)    // link-local, cloud metadata
         || v4In(ip, 172, 16, 0, 0, 12)     // private
         || v4In(ip, 192, 0, 0, 0, 24)      // protocol assignments (DS-Lite, NAT64 discovery)
         || v4In(ip, 192, 168, 0, 0, 16)    // private
         || v4In(ip, 198, 18, 0, 0, 15)     // benchmarking
         || v4In(ip, 224, 0, 0, 0, 4)       // multicast: no probe target, reaches local groups
         || v4In(ip, 240, 0, 0, 0, 4);      // reserved, broadcast 255.255.255.255 included
}

IPAddr v4At(const IPAddr& ip, int offset) {
  IPAddr v4;
  std::copy(ip.bytes.begin() + offset, ip.bytes.begin() + offset + 4, v4.bytes.begin());
  return v4;
}

}  // namespace

bool isPrivateIP(const IPAddr& raw) {
  IPAddr ip = raw.unmapped();
  if (!ip.v6) return privateIPv4(ip);
  // IPv4-compatible ::a.b.c.d (:: and ::1 among them) is judged by its IPv4 address.
  static constexpr std::array<std::uint8_t, 12> zero12{};
  if (std::equal(zero12.begin(), zero12.end(), ip.bytes.begin())) return privateIPv4(v4At(ip, 12));
  // IPv4-translated ::ffff:0:a.b.c.d (SIIT) reaches the IPv4 address inside.
  if (v6PrefixIs(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96)) return privateIPv4(v4At(ip, 12));
  if ((ip.bytes[0] & 0xfe) == 0xfc) return true;                      // fc00::/7
  if (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0xc0) return true;  // fec0::/10, old site-local
  if (ip.bytes[0] == 0xff) return true;                                  // ff00::/8 multicast, every scope
  if (v6PrefixIs(ip, {0x01, 0x00}, 64)) return true;                     // 100::/64 discard-only
  // NAT64 reaches any IPv4 address, the local-use prefix any address its operator chose.
  if (v6PrefixIs(ip, {0x00, 0x64, 0xff, 0x9b}, 96)) return true;
  if (v6PrefixIs(ip, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return true;
  if (v6PrefixIs(ip, {0x20, 0x02}, 16)) return privateIPv4(v4At(ip, 2));  // 6to4 2002:aabb:ccdd::/48
  return false;
}

std::expected<std::vector<IPAddr>, std::string> resolveHostAddrs(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string cause =
        (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : platform::text::ToLowerASCII(gai_strerror(rc));
    return std::unexpected("lookup " + host + ": " + cause);
  }
  std::vector<IPAddr> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (auto ip = IPAddr::fromSockaddr(p->ai_addr); ip && std::find(out.begin(), out.end(), *ip) == out.end()) {
      out.push_back(*ip);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace platform::net
