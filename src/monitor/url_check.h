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

#include "platform/net/ip_addr.h"
#include "platform/result.h"

struct sockaddr;

namespace monitor {

// The address rules live with the outbound HTTP client in platform/net; the probe and the
// save-time checks use the same copy.
using platform::net::IPAddr;
using platform::net::isLoopbackIP;
using platform::net::isPrivateIP;
using platform::net::resolveHostAddrs;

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


}  // namespace monitor
