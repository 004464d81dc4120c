/*
 * Checks, signs and disguises robot webhook URLs. Validation parses the URL with libcurl and
 * compares its parts with the configured rules, while signing parses only to reject malformed
 * input and then rebuilds the query as text. A signed query is decoded, given its timestamp and
 * signature, and encoded again. Masking and redaction are plain string operations that also accept
 * input which is not a valid URL.
 */
#include "notify/dingtalk_webhook.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace notify {


namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the returned string, so it is copied and released with curl_free. A part that
// is absent and one that cannot be read both yield "".
std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

platform::Result<UrlPtr> parseURL(const std::string& raw) {
  UrlPtr u(curl_url());
  if (!u) return platform::fail("parse url: out of memory");
  // The flag lets schemes unknown to this libcurl build parse as well; the caller decides which
  // schemes are acceptable.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return platform::fail(std::string("parse url: ") + curl_url_strerror(rc));
  return u;
}

// The suffix after '%' is cut first because inet_pton does not accept it. Sixteen bytes hold
// either address family.
bool isIPLiteral(std::string host) {
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone id
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a space; a bad escape rejects the pair.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two digits must follow the percent sign: "%4" at the end is rejected, while "%41" gives 4
      // * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string queryEscape(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays a valid index for values above 127. The '+',
  // '/' and '=' of a base64 signature become %2B, %2F and %3D; a bare '+' would be decoded as a
  // space.
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Parses a raw query the lenient way: pairs that do not decode are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without '=' becomes a name with an empty value. For "a=1&b&a=2" the result holds a
    // with 1 and 2, in that order, and b with "".
    size_t eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    out[key].push_back(value);
  }
  return out;
}

}  // namespace

platform::Result<void> validateDingTalkWebhookWith(const std::string& webhook, const core::DingTalkConfig& s) {
  // Every rejection gives the same text, so the error neither says which rule failed nor repeats
  // the webhook.
  auto invalid = [] { return platform::fail("invalid dingtalk webhook url"); };
  std::string w = platform::text::TrimSpace(webhook);
  // The limit is in bytes and applies after trimming.
  if (w.empty() || w.size() > 512) return invalid();
  auto u = parseURL(w);
  if (!u) return invalid();
  std::string scheme = platform::text::ToLower(urlPart(u->get(), CURLUPART_SCHEME));
  if (!(scheme == "https" || (scheme == "http" && s.allow_insecure_webhook))) return invalid();
  std::string host = urlPart(u->get(), CURLUPART_HOST);
  // libcurl returns an IPv6 host in brackets, which have to go before the literal test can
  // recognise it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = platform::text::ToLower(platform::text::TrimSpace(host));
  // Runs before the allowlist, so an IP literal is refused even if it is listed.
  if (host.empty() || isIPLiteral(host)) return invalid();
  bool allowed = false;
  // Entries must equal the whole host, ignoring case and surrounding spaces; subdomains do not
  // match, and an empty list refuses every host.
  for (const auto& entry : s.webhook_host_allowlist)
    if (platform::text::ToLower(platform::text::TrimSpace(entry)) == host) allowed = true;
  if (!allowed) return invalid();
  if (urlPart(u->get(), CURLUPART_PATH).rfind("/robot/send", 0) != 0) return invalid();
  return {};
}

platform::Result<void> ValidateDingTalkWebhook(const std::string& webhook) {
  return validateDingTalkWebhookWith(webhook, dingTalkConfig());
}

// An empty secret is accepted, since signing is optional: signDingTalkWebhookAt then returns the
// webhook unchanged.
platform::Result<void> ValidateDingTalkSecret(const std::string& secret) {
  std::string s = platform::text::TrimSpace(secret);
  if (s.empty()) return {};
  if (s.size() <= 128 && s.rfind("SEC", 0) == 0) return {};
  return platform::fail("invalid dingtalk secret");
}

std::string MaskDingTalkWebhook(const std::string& webhook) {
  std::string w = platform::text::TrimSpace(webhook);
  if (w.empty()) return "";
  // Keeps the first 8 and last 4 bytes, which for an https URL shows the scheme and the tail. At
  // 12 bytes or fewer those pieces would reveal everything, hence the fixed "***".
  if (w.size() > 12) return w.substr(0, 8) + "..." + w.substr(w.size() - 4);
  return "***";
}

// The secret is both the HMAC key and the second line of the message. The result is plain base64;
// escaping it for a URL is left to the query rebuild.
std::string dingTalkSignature(const std::string& timestampMs, const std::string& secret) {
  std::string msg = timestampMs + "\n" + secret;
  auto mac = platform::crypto::hmacSha256(secret, msg);
  return platform::crypto::base64StdEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

platform::Result<std::string> signDingTalkWebhookAt(const std::string& webhook, const std::string& secret,
                                                    int64_t unixMillis) {
  std::string key = platform::text::TrimSpace(secret);
  if (key.empty()) return webhook;
  std::string ts = std::to_string(unixMillis);
  std::string sign = dingTalkSignature(ts, key);
  auto u = parseURL(webhook);
  if (!u) return std::unexpected(u.error());
  // The query is rewritten in place; the rest of the URL stays as written.
  size_t hashAt = webhook.find('#');
  size_t queryAt = webhook.find('?');
  // A '?' after '#' belongs to the fragment and does not start a query.
  if (queryAt > hashAt) queryAt = std::string::npos;
  std::string base = webhook.substr(0, std::min(queryAt, hashAt));
  std::string fragment = hashAt == std::string::npos ? "" : webhook.substr(hashAt);
  // The length stops before the fragment: in "h?a=1#f" the marks are at 1 and 5, so 5 - 1 - 1 = 3
  // bytes give "a=1".
  std::string rawQuery =
      queryAt == std::string::npos ? "" : webhook.substr(queryAt + 1, std::min(hashAt, webhook.size()) - queryAt - 1);
  auto params = parseQuery(rawQuery);
  // Assignment replaces any timestamp or sign already in the URL, so signing a signed webhook
  // again leaves one of each.
  params["timestamp"] = {ts};
  params["sign"] = {sign};
  std::string query;
  // The map yields names in sorted order, so parameters may change position; repeated values of
  // one name keep theirs.
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += queryEscape(name) + "=" + queryEscape(v);
    }
  }
  std::string out = base + "?" + query + fragment;
  return out;
}

platform::Result<std::string> signDingTalkWebhook(const std::string& webhook, const std::string& secret) {
  // Wall-clock time is needed because the receiving service reads this timestamp; a steady clock
  // has no relation to the epoch.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return signDingTalkWebhookAt(webhook, secret, ms);
}

std::string dingTalkRedactURL(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  // User information (a password) goes too.
  size_t authority = out.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t authorityEnd = out.find('/', authority);
  size_t at = out.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  return out;
}

}  // namespace notify
