#include "platform/net/client_address.h"

#include "platform/crypto/crypto.h"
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

bool isTrustedProxyPeer(const IPAddr& ip) { return isLoopbackIP(ip) || isPrivateIP(ip); }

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

std::string clientLimitKey(std::string_view address) {
  if (auto ip = IPAddr::parse(address)) {
    IPAddr a = ip->unmapped();
    if (!a.v6) return a.str();
    for (std::size_t i = 8; i < a.bytes.size(); ++i) a.bytes[i] = 0;
    return a.str() + "/64";
  }
  constexpr std::size_t kMaxKept = 64;
  if (address.size() <= kMaxKept) return std::string(address);
  auto d = platform::crypto::sha256(address);
  return "#" + platform::crypto::hexLower(d.data(), d.size());
}

}  // namespace platform::net
