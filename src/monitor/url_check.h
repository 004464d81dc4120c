#pragma once
// Monitor URL validation and the address rules shared by save-time checks and
// the probe's connect-time check.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

struct sockaddr;

namespace monitor {

// An IPv4 (4 bytes used) or IPv6 address.
struct IPAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IPAddr> parse(std::string_view text);  // literal only, no resolution
  static std::optional<IPAddr> fromSockaddr(const sockaddr* sa);
  // The IPv4 address inside ::ffff:a.b.c.d, or the address itself.
  IPAddr unmapped() const;
  std::string str() const;
  bool operator==(const IPAddr&) const = default;
};

// Loopback, private, link-local (unicast and multicast), unspecified and the
// reserved ranges 0.0.0.0/8, 100.64.0.0/10, 198.18.0.0/15, 240.0.0.0/4,
// 64:ff9b::/96; IPv4-mapped IPv6 forms are judged by their IPv4 address.
bool isPrivateIP(const IPAddr& ip);
bool isLoopbackIP(const IPAddr& ip);

enum class URLCheckErrorKind { InvalidMonitorURL, PrivateHost, DNSLookupFailed, DNSLookupEmpty };

struct URLCheckError {
  URLCheckErrorKind kind;
  std::string message;  // "invalid monitor url", "private or local host not allowed", ...
  platform::Error toError() const { return platform::Error(message); }
};

inline constexpr std::string_view kErrInvalidMonitorURL = "invalid monitor url";
inline constexpr std::string_view kErrPrivateHost = "private or local host not allowed";

// Returns the URL to store (scheme lower-cased, the rest as given).
std::expected<std::string, URLCheckError> ValidateMonitorURL(std::string_view raw);

// Resolver: host name -> its addresses, or an error text such as
// "lookup example.invalid: no such host".
using HostResolver = std::function<std::expected<std::vector<IPAddr>, std::string>(const std::string&)>;

std::optional<URLCheckError> checkHostNotPrivate(std::string_view host);
std::optional<URLCheckError> checkHostNotPrivate(std::string_view host, const HostResolver& resolve);

// All IPv4 and IPv6 addresses of a name through the system resolver.
std::expected<std::vector<IPAddr>, std::string> resolveHostAddrs(const std::string& host);

}  // namespace monitor
