#pragma once
// Signed tokens (payload fields joined by "|", URL-safe base64, "." and 16 hex characters of
// HMAC-SHA256) for share links and report shares, and the share URLs built from them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// Generic form, also used by the share-access cookie with its own key.
std::string SignToken(std::string_view key, const std::vector<std::string>& fields);
// The decoded fields when the signature matches and the field count is fieldCount.
std::optional<std::vector<std::string>> VerifySignedToken(std::string_view key, std::string_view token,
                                                          std::size_t fieldCount);
// Decimal signed 64-bit integer; anything that does not parse counts as 0.
std::int64_t tokenInt(std::string_view field);

// SHA-256 of a fixed label followed by the site item secret.
std::array<std::uint8_t, 32> reportSigningKey();
std::array<std::uint8_t, 32> reportSigningKeyFor(std::string_view secret);

struct MonitorShareClaims {
  std::int64_t userID = 0;
  std::int64_t monitorID = 0;
};
struct ReportShareClaims {
  std::int64_t userID = 0;
  std::string second;
  std::string third;
};

std::string SignMonitorShareToken(std::int64_t userID, std::int64_t monitorID, std::int64_t expiry);
std::optional<MonitorShareClaims> VerifyMonitorShareToken(std::string_view token);
std::optional<ReportShareClaims> VerifyReportShareToken(std::string_view token);

// The same under an explicit key and clock.
std::string signMonitorShareTokenWithKey(std::string_view key, std::int64_t userID, std::int64_t monitorID,
                                         std::int64_t expiry);
std::optional<MonitorShareClaims> verifyMonitorShareTokenWithKey(std::string_view key, std::string_view token,
                                                                 std::int64_t now);
std::optional<ReportShareClaims> verifyReportShareTokenWithKey(std::string_view key, std::string_view token,
                                                               std::int64_t now);

// Three calendar months after `now` in local time, a day past the month's end rolling over.
std::int64_t ShareLinkExpiry(std::int64_t now);

// SiteURL without trailing "/", or "http://127.0.0.1:8282" when nothing is left.
std::string shareSiteBase();
std::string siteBaseFrom(std::string_view siteURL);

std::string BuildMonitorAlertSharePath(std::int64_t userID, std::int64_t monitorID);
std::string BuildMonitorAlertShareURL(std::int64_t userID, std::int64_t monitorID);
std::string BuildReferralURL(std::string_view code);
std::string urlQueryEscape(std::string_view text);
std::string MaskMonitorURL(std::string_view url);

}  // namespace monitor
