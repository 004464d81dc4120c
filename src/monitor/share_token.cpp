#include "monitor/share_token.h"

#include <ctime>

#include <fmt/format.h>

#include "monitor/monitor_ref.h"
#include "monitor/monitor_ref_config.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace monitor {

namespace crypto = platform::crypto;

namespace {

// Fixed for the life of the site: changing it invalidates every share link handed out.
constexpr char kReportKeyLabel[] = "tilvar/report-share/v1:";
static_assert(sizeof(kReportKeyLabel) - 1 == 23);

using platform::text::TrimSpaceView;

std::string keyText(const std::array<std::uint8_t, 32>& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string signature(std::string_view key, std::string_view payload) {
  auto mac = crypto::hmacSha256(key, payload);
  return crypto::hexLower(mac.data(), 8);
}

std::vector<std::string> splitBar(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find('|', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::int64_t tokenInt(std::string_view f) {
  if (f.empty()) return 0;
  bool neg = false;
  std::size_t i = 0;
  if (f[0] == '+' || f[0] == '-') {
    neg = f[0] == '-';
    i = 1;
  }
  if (i == f.size()) return 0;
  // Accumulate as a negative number so the most negative value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (v < (kMin + d) / 10) return 0;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return 0;
    return -v;
  }
  return v;
}

std::string SignToken(std::string_view key, const std::vector<std::string>& fields) {
  std::string payload;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) payload += '|';
    payload += fields[i];
  }
  std::string p = crypto::base64RawURLEncode(payload);
  std::string s = signature(key, p);
  return p + "." + s;
}

std::optional<std::vector<std::string>> VerifySignedToken(std::string_view key, std::string_view token,
                                                          std::size_t fieldCount) {
  token = TrimSpaceView(token);
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view p = token.substr(0, dot);
  std::string_view s = token.substr(dot + 1);
  std::string want = signature(key, p);
  if (s.size() != 16 || !crypto::constantTimeEqual(s, want)) return std::nullopt;
  auto raw = crypto::base64RawURLDecode(p);
  if (!raw) return std::nullopt;
  auto fields = splitBar(*raw);
  if (fields.size() != fieldCount) return std::nullopt;
  return fields;
}

std::array<std::uint8_t, 32> reportSigningKeyFor(std::string_view secret) {
  std::string material(kReportKeyLabel, sizeof(kReportKeyLabel) - 1);
  material.append(secret);
  return crypto::sha256(material);
}

std::array<std::uint8_t, 32> reportSigningKey() { return reportSigningKeyFor(SiteItemSecret()); }

std::string signMonitorShareTokenWithKey(std::string_view key, std::int64_t userID, std::int64_t monitorID,
                                         std::int64_t expiry) {
  return SignToken(key, {fmt::format("{}", userID), fmt::format("{}", monitorID), fmt::format("{}", expiry)});
}

std::optional<MonitorShareClaims> verifyMonitorShareTokenWithKey(std::string_view key, std::string_view token,
                                                                 std::int64_t now) {
  auto f = VerifySignedToken(key, token, 3);
  if (!f) return std::nullopt;
  MonitorShareClaims c{tokenInt((*f)[0]), tokenInt((*f)[1])};
  std::int64_t exp = tokenInt((*f)[2]);
  if (c.userID <= 0 || c.monitorID <= 0 || exp < now) return std::nullopt;
  return c;
}

std::optional<ReportShareClaims> verifyReportShareTokenWithKey(std::string_view key, std::string_view token,
                                                               std::int64_t now) {
  auto f = VerifySignedToken(key, token, 4);
  if (!f) return std::nullopt;
  std::int64_t uid = tokenInt((*f)[0]);
  std::int64_t exp = tokenInt((*f)[3]);
  if (uid <= 0 || exp < now) return std::nullopt;
  return ReportShareClaims{uid, (*f)[1], (*f)[2]};
}

std::string SignMonitorShareToken(std::int64_t userID, std::int64_t monitorID, std::int64_t expiry) {
  return signMonitorShareTokenWithKey(keyText(reportSigningKey()), userID, monitorID, expiry);
}

std::optional<MonitorShareClaims> VerifyMonitorShareToken(std::string_view token) {
  return verifyMonitorShareTokenWithKey(keyText(reportSigningKey()), token, std::time(nullptr));
}

std::optional<ReportShareClaims> VerifyReportShareToken(std::string_view token) {
  return verifyReportShareTokenWithKey(keyText(reportSigningKey()), token, std::time(nullptr));
}

std::int64_t ShareLinkExpiry(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mon += 3;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::string siteBaseFrom(std::string_view siteURL) {
  while (!siteURL.empty() && siteURL.back() == '/') siteURL.remove_suffix(1);
  if (siteURL.empty()) return "http://127.0.0.1:8282";
  return std::string(siteURL);
}

std::string shareSiteBase() { return siteBaseFrom(siteconfig::siteURL()); }

std::string BuildMonitorAlertSharePath(std::int64_t userID, std::int64_t monitorID) {
  std::int64_t exp = ShareLinkExpiry(std::time(nullptr));
  return "/share/monitor?t=" + SignMonitorShareToken(userID, monitorID, exp);
}

std::string BuildMonitorAlertShareURL(std::int64_t userID, std::int64_t monitorID) {
  return shareSiteBase() + BuildMonitorAlertSharePath(userID, monitorID);
}

std::string urlQueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

std::string BuildReferralURL(std::string_view code) {
  code = TrimSpaceView(code);
  std::string base = shareSiteBase();
  if (code.empty()) return base + "/register";
  return base + "/register?ref=" + urlQueryEscape(code);
}

std::string MaskMonitorURL(std::string_view url) {
  url = TrimSpaceView(url);
  if (url.empty()) return "\xe2\x80\x94";
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.find_first_of("/?#"); p != std::string_view::npos) url = url.substr(0, p);
  if (auto p = url.rfind('@'); p != std::string_view::npos) url.remove_prefix(p + 1);
  if (url.size() < 29) return std::string(url);
  return std::string(url.substr(0, 14)) + "\xe2\x80\xa6" + std::string(url.substr(url.size() - 8));
}

}  // namespace monitor
