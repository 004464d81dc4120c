#include "platform/net/client_address.h"

#include <array>
#include <cstdint>
#include <string>

#include "platform/limit/window_limiter.h"
#include "platform/text/text.h"

namespace platform::net {

namespace {

// The longest entry that can be an address with a port: "[" 45 "]:" 5, with room for blanks.
constexpr std::size_t kMaxEntry = 64;

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Not the probes' private rule set: that one also holds ranges a client can arrive from (NAT64
// and carrier-grade NAT translators, link-local), whose peers must not name their own address.
bool isTrustedProxyPeer(const IPAddr& addr) {
  IPAddr ip = addr.unmapped();
  const auto& b = ip.bytes;
  if (!ip.v6) {
    if (b[0] == 127 || b[0] == 10) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    return b[0] == 192 && b[1] == 168;
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback6 || (b[0] & 0xFE) == 0xFC;  // ::1, fc00::/7
}

bool isTrustedProxyPeer(std::string_view ipText) {
  auto ip = IPAddr::parse(ipText);
  return ip && isTrustedProxyPeer(*ip);
}

std::optional<IPAddr> parseForwardedEntry(std::string_view raw) {
  if (raw.size() > kMaxEntry) return std::nullopt;
  std::string_view s = platform::text::TrimASCIISpaceView(raw);
  if (s.empty()) return std::nullopt;
  std::optional<IPAddr> ip;
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    ip = IPAddr::parse(s.substr(1, close - 1));
    if (!ip || !ip->v6) return std::nullopt;
  } else if (auto colon = s.find(':');
             colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with a port.
    if (!allDigits(s.substr(colon + 1))) return std::nullopt;
    ip = IPAddr::parse(s.substr(0, colon));
    if (!ip || ip->v6) return std::nullopt;
  } else {
    ip = IPAddr::parse(s);
    if (!ip) return std::nullopt;
  }
  return ip->unmapped();
}

namespace {

// An IPv6 address by its first prefixBytes bytes, an IPv4 address as it is.
std::string prefixKey(std::string_view address, std::size_t prefixBytes) {
  if (auto ip = IPAddr::parse(address)) {
    IPAddr a = ip->unmapped();
    if (!a.v6) return a.str();
    for (std::size_t i = prefixBytes; i < a.bytes.size(); ++i) a.bytes[i] = 0;
    return a.str() + "/" + std::to_string(prefixBytes * 8);
  }
  return platform::limit::boundedKey(address);
}

}  // namespace

std::string clientLimitKey(std::string_view address) { return prefixKey(address, 8); }

std::string clientNetworkLimitKey(std::string_view address) { return prefixKey(address, 6); }

}  // namespace platform::net
