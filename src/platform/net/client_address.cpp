/*
 * Parses client and proxy addresses from text, matches them against prefixes and turns them into
 * limiter keys. IPv4-mapped IPv6 addresses are reduced to plain IPv4 throughout, so one client
 * can't appear under two forms. Prefixes are stored with their host bits cleared by parse(), and
 * contains() depends on that. Text that is no address yields nullopt from the parsers, but still
 * gets a bounded key from the key functions.
 */
#include "platform/net/client_address.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/limit/window_limiter.h"
#include "platform/text/text.h"

namespace platform::net {

namespace {

// The longest entry that can be an address with a port: "[" 45 "]:" 5, with room for blanks.
constexpr std::size_t kMaxEntry = 64;

// One to five digits, the shape of a port; the number itself is not used, since callers drop the
// port.
bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<IPPrefix> IPPrefix::parse(std::string_view raw) {
  if (raw.size() > kMaxEntry) return std::nullopt;
  std::string_view s = platform::text::TrimASCIISpaceView(raw);
  if (s.empty() || s.front() == '[') return std::nullopt;
  std::string_view addrText = s, lenText;
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    addrText = s.substr(0, slash);
    lenText = s.substr(slash + 1);
    // Three digits at most also keeps the sum below from overflowing.
    if (lenText.empty() || lenText.size() > 3) return std::nullopt;
    for (char c : lenText)
      if (c < '0' || c > '9') return std::nullopt;
  }
  auto ip = IPAddr::parse(addrText);
  if (!ip) return std::nullopt;
  const int maxBits = ip->v6 ? 128 : 32;
  // A bare address counts as a full-length prefix, matching just itself.
  int bits = maxBits;
  if (!lenText.empty()) {
    bits = 0;
    for (char c : lenText) bits = bits * 10 + (c - '0');
    if (bits > maxBits) return std::nullopt;
  }
  IPPrefix p{*ip, bits};
  if (ip->v6 && !ip->unmapped().v6) {
    // Peers are matched unmapped, so a mapped range wider than the IPv4 space would match none.
    if (bits < 96) return std::nullopt;
    p = IPPrefix{ip->unmapped(), bits - 96};
  }
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    p.addr.bytes[std::size_t(i)] &= std::uint8_t(0xFF00u >> keep);
  }
  return p;
}

// Families must agree, so a mapped address has to be unmapped by the caller before it can match an
// IPv4 prefix.
bool IPPrefix::contains(const IPAddr& ip) const {
  if (ip.v6 != addr.v6) return false;
  const std::size_t whole = std::size_t(bits / 8);
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), whole) != 0) return false;
  // bytes[whole] is read just for a partial byte; at /128 whole is 16, one past the end. The
  // stored byte needs no mask because parse() already cleared it.
  if (int rest = bits % 8; rest != 0) {
    const auto mask = std::uint8_t(0xFF00u >> rest);
    return (ip.bytes[whole] & mask) == addr.bytes[whole];
  }
  return true;
}

std::string IPPrefix::str() const {
  if (bits == (addr.v6 ? 128 : 32)) return addr.str();
  return addr.str() + "/" + std::to_string(bits);
}

// Not the probes' private rule set: that one also holds ranges a client can arrive from (NAT64
// and carrier-grade NAT translators, link-local), whose peers must not name their own address.
const std::vector<IPPrefix>& defaultTrustedProxies() {
  static const std::vector<IPPrefix> ranges = [] {
    std::vector<IPPrefix> out;
    // Each range listed must be one parse() accepts, as its result is dereferenced directly.
    for (const char* t : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1", "fc00::/7"})
      out.push_back(*IPPrefix::parse(t));
    return out;
  }();
  return ranges;
}

bool isTrustedProxyPeer(const IPAddr& addr, std::span<const IPPrefix> trusted) {
  const IPAddr ip = addr.unmapped();
  for (const auto& p : trusted)
    if (p.contains(ip)) return true;
  return false;
}

bool isTrustedProxyPeer(const IPAddr& ip) { return isTrustedProxyPeer(ip, defaultTrustedProxies()); }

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
    // With 8 bytes 2001:db8:1:2::5 becomes 2001:db8:1:2::/64, with 6 it becomes 2001:db8:1::/48.
    for (std::size_t i = prefixBytes; i < a.bytes.size(); ++i) a.bytes[i] = 0;
    return a.str() + "/" + std::to_string(prefixBytes * 8);
  }
  return platform::limit::boundedKey(address);
}

}  // namespace

std::string clientLimitKey(std::string_view address) { return prefixKey(address, 8); }

// Equals clientLimitKey() for IPv4 and non-address text, because prefixBytes affects IPv6 alone.
std::string clientNetworkLimitKey(std::string_view address) { return prefixKey(address, 6); }

}  // namespace platform::net
