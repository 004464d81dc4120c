/*
 * Checks signed share links: how tokens are built and verified, when they expire, and how the
 * surrounding URLs are put together. The `WithKey` tests pass key and current time explicitly, so
 * their outcome does not depend on configuration or clock. The `ShareSite` tests load a secret and
 * site URL first, then call the functions that take neither as an argument. Bad payloads are
 * signed by `forge`, so verification gets past the signature and has to judge the fields. Calendar
 * tests set the process time zone before they convert any time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/config.h"
#include "platform/crypto/crypto.h"
#include "monitor/monitor_ref.h"
#include "monitor/share_token.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using namespace monitor;
namespace crypto = platform::crypto;

namespace {

// Builds the string from pointer and size because the derived key is raw bytes: a zero byte inside
// it must not cut it short.
std::string keyOf(std::string_view secret) {
  auto k = reportSigningKeyFor(secret);
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// Reads the fields as wall time in the zone set last, so `useZone` has to run first. `tm_isdst =
// -1` makes `mktime` work out whether summer time applies on that date.
std::int64_t localTime(int y, int mon, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string localStamp(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The zone belongs to the whole process and stays until the next call, so a test that depends on
// local time sets its own. `tzset` is needed because `localtime_r` need not reread `TZ` itself.
void useZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A token with any payload, correctly signed.
std::string forge(std::string_view key, std::string_view payload) {
  // The MAC covers the encoded text, not the raw payload. Its first 8 bytes become the 16 hex
  // digits after the dot.
  std::string p = crypto::base64RawURLEncode(payload);
  auto mac = crypto::hmacSha256(key, p);
  return p + "." + crypto::hexLower(mac.data(), 8);
}

// Resets the global configuration on both sides of each test, so a secret loaded here cannot reach
// another test.
class ShareSite : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetConfigState(); }
  void TearDown() override { core::ResetConfigState(); }
  // May be called again within one test to switch the secret or site URL.
  void load(const std::string& secret, const std::string& siteURL) {
    testsupport::loadTestConfig(dir.path().string(),
                                {{"app", {{"item_url_secret", secret}}}, {"admin", {{"site_url", siteURL}}}});
  }
  testsupport::TempDir dir;
};

}  // namespace

TEST(ShareToken, FormAndRoundTrip) {
  std::string key = keyOf("s1");
  std::string tok = signMonitorShareTokenWithKey(key, 7, 42, 2000000000);
  auto dot = tok.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(*crypto::base64RawURLDecode(tok.substr(0, dot)), "7|42|2000000000");
  // 8 MAC bytes in hex make 16 characters.
  EXPECT_EQ(tok.size() - dot - 1, 16u);
  // Only characters that can stand in a query value without escaping.
  EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  auto c = verifyMonitorShareTokenWithKey(key, "  " + tok + "\n", 1900000000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->userID, 7);
  EXPECT_EQ(c->monitorID, 42);
  // A link pasted with Unicode spaces around it still opens.
  EXPECT_TRUE(verifyMonitorShareTokenWithKey(key, "\u00a0" + tok + "\u3000", 1900000000));
}

// A token is still good in the second it expires and refused one second later. Both token kinds
// follow this rule.
TEST(ShareToken, ExpiryBoundaryIsInclusive) {
  std::string key = keyOf("s1");
  std::string tok = signMonitorShareTokenWithKey(key, 1, 2, 1700000000);
  EXPECT_TRUE(verifyMonitorShareTokenWithKey(key, tok, 1700000000));
  EXPECT_FALSE(verifyMonitorShareTokenWithKey(key, tok, 1700000001));
  std::string rep = forge(key, "3|a|b|1700000000");
  EXPECT_TRUE(verifyReportShareTokenWithKey(key, rep, 1700000000));
  EXPECT_FALSE(verifyReportShareTokenWithKey(key, rep, 1700000001));
}

TEST(ShareToken, RejectsTamperedAndMalformedTokens) {
  std::string key = keyOf("s1");
  std::string tok = signMonitorShareTokenWithKey(key, 7, 42, 2000000000);
  std::string sig = tok.substr(tok.find('.') + 1);
  std::string p = tok.substr(0, tok.find('.'));
  // Each flip picks a replacement that differs from the current character, so the token really
  // changes whatever the signature is.
  std::string flipped = tok;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string payloadFlipped = tok;
  payloadFlipped[0] = payloadFlipped[0] == 'A' ? 'B' : 'A';
  // The check time is before 2000000000, so expiry explains only the "later" entry. The forged
  // entries carry a valid signature and must fail on their fields alone.
  const std::string bad[] = {
      "",
      "no-dot-at-all",
      flipped,
      payloadFlipped,
      p + "." + sig.substr(0, 15),
      p + "." + sig + "0",
      p + "." + sig.substr(0, 8) + "." + sig.substr(9),
      p + "." + sig + ".",
      p + "=." + sig,
      tok.substr(0, tok.find('.') + 1) + std::string(16, 'A'),
      signMonitorShareTokenWithKey(keyOf("other secret"), 7, 42, 2000000000),
      forge(key, "7|42|2000000000|x"),   // four fields
      forge(key, "7|42"),                 // two fields
      forge(key, "0|42|2000000000"),      // owner 0
      forge(key, "7|-1|2000000000"),      // monitor negative
      forge(key, "x7|42|2000000000"),     // owner unparsable counts as 0
      forge(key, "7|42|later"),           // expiry unparsable counts as 0, so expired
  };
  for (const auto& t : bad) EXPECT_FALSE(verifyMonitorShareTokenWithKey(key, t, 1900000000)) << t;
  // Integer fields parse like a signed decimal, a "+" sign included.
  EXPECT_TRUE(verifyMonitorShareTokenWithKey(key, forge(key, "+7|42|2000000000"), 1900000000));
}

TEST(ShareToken, ReportShareTokenFieldsAndCount) {
  std::string key = keyOf("s1");
  auto c = verifyReportShareTokenWithKey(key, forge(key, "9|weekly|2026-11|2000000000"), 1900000000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->userID, 9);
  EXPECT_EQ(c->second, "weekly");
  EXPECT_EQ(c->third, "2026-11");
  // One field short: the report form needs exactly the owner, two text fields and the expiry.
  EXPECT_FALSE(verifyReportShareTokenWithKey(key, forge(key, "9|weekly|2000000000"), 1900000000));
  EXPECT_FALSE(verifyReportShareTokenWithKey(key, forge(key, "0|a|b|2000000000"), 1900000000));
  // A monitor share token is not a report-share token.
  EXPECT_FALSE(verifyReportShareTokenWithKey(key, signMonitorShareTokenWithKey(key, 1, 2, 2000000000), 0));
}

// Links already sent in mails hold these texts: a changed derivation must fail here.
TEST_F(ShareSite, KnownAnswersForAFixedSecret) {
  load("tilvar_test-secret-one", "https://mon.example.test/");
  EXPECT_EQ(SignMonitorShareToken(7, 42, 2000000000), "N3w0MnwyMDAwMDAwMDAw.d4b14b4a4f8f91bb");
  EXPECT_EQ(MonitorRefFromID(42), "Cx_EE2Pr1F9U-IfeJpdEGA");
  EXPECT_EQ(MonitorUserPath(42), "/user/monitors/Cx_EE2Pr1F9U-IfeJpdEGA");
}

TEST_F(ShareSite, SecretChangeInvalidatesLinks) {
  load("secret-a", "https://mon.example.test/");
  // `VerifyMonitorShareToken` takes no time argument, so the expiry lies an hour ahead of the real
  // clock. The refusal after the second load then comes from the changed secret.
  std::int64_t exp = std::time(nullptr) + 3600;
  std::string tok = SignMonitorShareToken(4, 5, exp);
  ASSERT_TRUE(VerifyMonitorShareToken(tok));
  load("secret-b", "https://mon.example.test/");
  EXPECT_FALSE(VerifyMonitorShareToken(tok));
}

TEST_F(ShareSite, ShareURLUsesSiteURLWithoutTrailingSlashes) {
  load("secret-a", " https://mon.example.test// ");
  std::string url = BuildMonitorAlertShareURL(4, 5);
  const std::string prefix = "https://mon.example.test/share/monitor?t=";
  // `rfind` with position 0 matches only at the start, which makes it a prefix test.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  auto c = VerifyMonitorShareToken(url.substr(prefix.size()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->userID, 4);
  EXPECT_EQ(c->monitorID, 5);
  EXPECT_EQ(BuildMonitorAlertSharePath(4, 5).rfind("/share/monitor?t=", 0), 0u);

  // A site URL of slashes alone has nothing left after trimming, so the built-in local address is
  // used.
  load("secret-a", "///");
  EXPECT_EQ(BuildReferralURL("  bob smith#1 "), "http://127.0.0.1:8282/register?ref=bob%20smith%231");
  // A blank name drops the `ref` parameter altogether.
  EXPECT_EQ(BuildReferralURL("   "), "http://127.0.0.1:8282/register");
  EXPECT_EQ(urlQueryEscape("a b#c&d%"), "a%20b%23c&d%");
}

TEST_F(ShareSite, AlertLinkExpiresThreeMonthsAhead) {
  useZone("UTC");
  load("secret-a", "http://h.test");
  // The clock may tick while the link is built, so the expiry is held between the values for the
  // times before and after.
  std::int64_t before = std::time(nullptr);
  std::string path = BuildMonitorAlertSharePath(1, 2);
  std::string tok = path.substr(std::string("/share/monitor?t=").size());
  std::string payload = *crypto::base64RawURLDecode(tok.substr(0, tok.find('.')));
  std::int64_t exp = std::stoll(payload.substr(payload.rfind('|') + 1));
  std::int64_t after = std::time(nullptr);
  EXPECT_GE(exp, ShareLinkExpiry(before));
  EXPECT_LE(exp, ShareLinkExpiry(after));
  // The shortest run of three months is February to April in a common year, 28 + 31 + 30 = 89
  // days, so 88 is a bound that holds on any date.
  EXPECT_GT(exp - before, 88 * 86400);
}

TEST(ShareToken, ExpiryIsThreeCalendarMonthsInLocalTime) {
  struct Case {
    const char* tz;
    int y, m, d, h, mi, s;
    const char* want;
  } cases[] = {
      {"UTC", 2025, 11, 30, 10, 20, 30, "2026-03-02 10:20:30"},  // 30 Feb rolls into March
      {"UTC", 2023, 11, 30, 0, 0, 0, "2024-03-01 00:00:00"},     // leap year: 1 March
      {"UTC", 2026, 1, 31, 23, 59, 59, "2026-05-01 23:59:59"},   // 31 April -> 1 May
      {"UTC", 2026, 10, 15, 8, 0, 0, "2027-01-15 08:00:00"},     // across the year
      {"Asia/Shanghai", 2025, 11, 30, 2, 0, 0, "2026-03-02 02:00:00"},
      // Local wall time is kept across a summer-time change.
      {"Europe/Berlin", 2026, 1, 10, 12, 0, 0, "2026-04-10 12:00:00"},
  };
  for (const auto& c : cases) {
    // Must precede `localTime`, which reads the case's fields in this zone.
    useZone(c.tz);
    std::int64_t from = localTime(c.y, c.m, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(localStamp(ShareLinkExpiry(from)), c.want) << c.tz << " " << localStamp(from);
  }
  // 10 January to 10 April is 90 days on the calendar, but clocks go forward in March, so one hour
  // less really passes: 90 * 86400 - 3600 = 7772400 seconds.
  useZone("Europe/Berlin");
  EXPECT_EQ(ShareLinkExpiry(localTime(2026, 1, 10, 12, 0, 0)) - localTime(2026, 1, 10, 12, 0, 0),
            (31 + 28 + 31) * 86400 - 3600);
}

// Only host and port survive; user info ends at the last "@" before the host. Up to 28 bytes stay
// whole, while a longer host keeps its first 14 and last 8 bytes around an ellipsis. Blank input
// gives a dash.
TEST(ShareToken, MaskMonitorURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"   ", "\xe2\x80\x94"},
      {"https://example.com/path?q=1", "example.com"},
      {"http://example.com:8080?x#y", "example.com:8080"},
      {"example.com#frag", "example.com"},
      {"https://user:pa@ss@host.example/x", "host.example"},
      {"https://averyveryverylonghost.example", "averyveryveryl\xe2\x80\xa6.example"},  // 29 bytes
      {"https://abcdefghijklmnopqrstuvwxyz.a", "abcdefghijklmnopqrstuvwxyz.a"},       // 28 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMonitorURL(c.in), c.want) << c.in;
}
