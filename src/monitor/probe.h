#pragma once
// The HTTP probe: one check of one monitored URL, with its fallbacks and retries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

struct ProbeResult {
  int StatusCode = 0;         // 0 when no response arrived
  std::int64_t ResponseMs = 0;  // whole call, retries and pauses included
  bool Up = false;
  std::string ErrorType;      // "" when up; timeout, dns_error, ssl_error, connection_refused,
                              // connection_error, request_error or unexpected_status
  std::string ErrorMessage;   // "" when up and for unexpected_status
};

using ProbeHeaders = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36 Tilvar/1.0";

// Never fails: every failure is described inside the result. Safe from any thread.
// method: "HEAD" (any case, blanks around) probes with HEAD, anything else with GET.
// userAgent: blank means kDefaultProbeUserAgent. timeoutSec: per attempt, below 1 -> 30, above 60 -> 60.
// expectedStatus 200 accepts any 2xx; any other value must match exactly.
ProbeResult ProbeHTTPWithOptions(std::string_view method, std::string_view url, std::string_view userAgent,
                                 int timeoutSec, bool followRedirects, int expectedStatus,
                                 const ProbeHeaders& customHeaders);

// A JSON object of string values; anything else (blank, "<nil>", not an object,
// a non-string value) gives no map.
std::optional<ProbeHeaders> ParseCustomHeadersJSON(std::string_view text);

// Pieces of the algorithm, exposed for tests.
std::string normalizeProbeMethod(std::string_view method);
std::string classifyNetError(std::string_view message);
bool shouldRetryHTTP11(const ProbeResult& r);

// Connect-time address rule. Every address the probe connects to must pass the
// same rules as ValidateMonitorURL. TILVAR_PROBE_ALLOW_LOOPBACK=1 (read once, on
// first use; for tests only) also lets it reach loopback addresses.
bool probeLoopbackSwitchValue(const char* envValue);  // "1", "true", "yes", "on" -> true
struct ProbeAddressAllowance {
  bool loopback = false;            // 127.0.0.0/8 and ::1
  std::vector<std::string> exact;   // single addresses let through despite the rules
};
// Replaces the allowance taken from the environment; std::nullopt goes back to it.
void SetProbeAddressAllowanceForTesting(std::optional<ProbeAddressAllowance> allowance);
// PEM certificates to trust instead of the system store (tests with a local TLS target); "" restores.
void SetProbeTrustedCAForTesting(std::string pem);

}  // namespace monitor
