/*
 * Checks which monitor addresses are accepted, which are refused and with which error kind. The
 * tests go from whole URLs through ValidateMonitorURL, to host names whose addresses come from a
 * resolver supplied by the test, down to single addresses in isPrivateIP. Refusals are compared by
 * kind, and by message where the wording is pinned too. The tests share no state, so they can run
 * in any order. Only the host test replaces the lookup; the URL tests pass no resolver.
 */
#include "monitor/url_check.h"

#include <gtest/gtest.h>

#include <map>

using monitor::IPAddr;
using monitor::URLCheckErrorKind;

namespace {

// One row of the URL table. A row without an error must fill in stored, because the accepted URL
// is compared with that text; refused rows leave it null and it is not read.
struct URLCase {
  const char* url;
  std::optional<URLCheckErrorKind> err;  // nullopt: accepted
  const char* stored = nullptr;          // expected stored form when accepted
};

}  // namespace

TEST(ValidateMonitorURL, SchemesLengthAndHosts) {
  std::string longURL = "http://8.8.8.8/" + std::string(2049 - 15, 'a');
  ASSERT_EQ(longURL.size(), 2049u);
  std::string maxURL = "http://8.8.8.8/" + std::string(2048 - 15, 'a');
  const URLCase cases[] = {
      {"HTTPS://Example-Host.8.8.8.8.invalid.test", URLCheckErrorKind::DNSLookupFailed},
      {"HTTPS://8.8.8.8/Path?Q=1", std::nullopt, "https://8.8.8.8/Path?Q=1"},
      {"  http://1.1.1.1:8080/x  ", std::nullopt, "http://1.1.1.1:8080/x"},
      {"http://172.32.0.1/", std::nullopt, "http://172.32.0.1/"},
      {"http://[2001:4860:4860::8888]/", std::nullopt, "http://[2001:4860:4860::8888]/"},
      {"", URLCheckErrorKind::InvalidMonitorURL},
      {"   ", URLCheckErrorKind::InvalidMonitorURL},
      {"ftp://8.8.8.8/file", URLCheckErrorKind::InvalidMonitorURL},
      {"mailto:someone@example.com", URLCheckErrorKind::InvalidMonitorURL},
      {"javascript:alert(1)", URLCheckErrorKind::InvalidMonitorURL},
      {"8.8.8.8/no-scheme", URLCheckErrorKind::InvalidMonitorURL},
      {"http:///path-only", URLCheckErrorKind::InvalidMonitorURL},
      {"http://", URLCheckErrorKind::InvalidMonitorURL},
      {"http://[]/", URLCheckErrorKind::InvalidMonitorURL},
      {"http://host:notaport/", URLCheckErrorKind::InvalidMonitorURL},
      {"http://localhost/", URLCheckErrorKind::PrivateHost},
      {"http://LOCALHOST:8282/", URLCheckErrorKind::PrivateHost},
      {"http://api.localhost/", URLCheckErrorKind::PrivateHost},
      {"http://127.0.0.1/", URLCheckErrorKind::PrivateHost},
      {"http://127.9.9.9:99/", URLCheckErrorKind::PrivateHost},
      {"http://[::1]/", URLCheckErrorKind::PrivateHost},
      {"http://10.1.2.3/", URLCheckErrorKind::PrivateHost},
      {"http://172.20.0.1/", URLCheckErrorKind::PrivateHost},
      {"http://192.168.1.1/", URLCheckErrorKind::PrivateHost},
      {"http://169.254.169.254/latest/meta-data/", URLCheckErrorKind::PrivateHost},
      {"http://0.0.0.0/", URLCheckErrorKind::PrivateHost},
      {"http://[::ffff:127.0.0.1]/", URLCheckErrorKind::PrivateHost},
      {"http://[::ffff:169.254.169.254]/", URLCheckErrorKind::PrivateHost},
      {"http://user:pw@10.0.0.1/", URLCheckErrorKind::PrivateHost},
      // numeric host spellings that still mean loopback
      {"http://2130706433/", URLCheckErrorKind::PrivateHost},
      {"http://0x7f.1/", URLCheckErrorKind::PrivateHost},
      // IPv6 spellings that carry a private IPv4 address, and other reserved ranges
      {"http://[::127.0.0.1]/", URLCheckErrorKind::PrivateHost},
      {"http://[::7f00:1]:8080/", URLCheckErrorKind::PrivateHost},
      {"http://[::a9fe:a9fe]/", URLCheckErrorKind::PrivateHost},
      {"http://[2002:c0a8:101::1]/", URLCheckErrorKind::PrivateHost},
      {"http://[64:ff9b:1::a00:1]/", URLCheckErrorKind::PrivateHost},
      {"http://[fec0::1]/", URLCheckErrorKind::PrivateHost},
      {"http://192.0.0.170/", URLCheckErrorKind::PrivateHost},
      {"http://[::ffff:0:7f00:1]/", URLCheckErrorKind::PrivateHost},
      {"http://[100::1]/", URLCheckErrorKind::PrivateHost},
      {"http://239.1.2.3/", URLCheckErrorKind::PrivateHost},
      {"http://[ff0e::1]/", URLCheckErrorKind::PrivateHost},
      {"http://255.255.255.255/", URLCheckErrorKind::PrivateHost},
      {"http://[::ffff:0:808:808]/", std::nullopt, "http://[::ffff:0:808:808]/"},
      {"http://[2002:808:808::1]/", std::nullopt, "http://[2002:808:808::1]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = monitor::ValidateMonitorURL(c.url);
    // Both branches assert before they read the value or the error, since the expected object
    // holds only one of them.
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.stored);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind, *c.err) << got.error().message;
    }
  }
  EXPECT_EQ(monitor::ValidateMonitorURL(longURL).error().kind, URLCheckErrorKind::InvalidMonitorURL);
  EXPECT_TRUE(monitor::ValidateMonitorURL(maxURL).has_value());
  EXPECT_EQ(monitor::ValidateMonitorURL("http://10.0.0.1/").error().message, "private or local host not allowed");
  EXPECT_EQ(monitor::ValidateMonitorURL("ftp://x/").error().message, "invalid monitor url");
}

// The .invalid top-level domain is reserved and does not resolve, so this reaches the lookup and
// fails there instead of in the syntax checks.
TEST(ValidateMonitorURL, UnresolvableNameIsDNSError) {
  auto got = monitor::ValidateMonitorURL("https://no-such-host.invalid/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, URLCheckErrorKind::DNSLookupFailed);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix. The
  // rest of the text is left open because it describes the failed lookup.
  EXPECT_EQ(got.error().message.rfind("dns lookup failed: ", 0), 0u) << got.error().message;
}

TEST(CheckHostNotPrivate, ResolvedAddressesDecide) {
  // The resolver below looks names up exactly as written here, in lower case. Each address must be
  // a valid literal, because the parse result is dereferenced without a check.
  std::map<std::string, std::vector<std::string>> zone = {
      {"public.test", {"93.184.216.34", "2606:2800:220:1::1"}},
      {"mixed.test", {"93.184.216.34", "10.0.0.7"}},
      {"v6private.test", {"fd00::1"}},
      {"mapped.test", {"::ffff:192.168.0.1"}},
      {"cgnat.test", {"100.64.1.1"}},
      {"compat.test", {"93.184.216.34", "::7f00:1"}},
      {"sixtofour.test", {"2002:a00:1::1"}},
      {"empty.test", {}},
  };
  // An unknown name gives an error, while a known name without addresses gives an empty list. The
  // two outcomes have to stay apart because they lead to DNSLookupFailed and DNSLookupEmpty.
  monitor::HostResolver resolve = [&](const std::string& host) -> std::expected<std::vector<IPAddr>, std::string> {
    auto it = zone.find(host);
    if (it == zone.end()) return std::unexpected("lookup " + host + ": no such host");
    std::vector<IPAddr> out;
    for (const auto& a : it->second) out.push_back(*IPAddr::parse(a));
    return out;
  };
  EXPECT_FALSE(monitor::checkHostNotPrivate("public.test", resolve));
  // The zone holds only "public.test", so this passes only if the host is trimmed and put in lower
  // case before the resolver sees it.
  EXPECT_FALSE(monitor::checkHostNotPrivate("  PUBLIC.test ", resolve));
  // One private address is enough to refuse the name, even when a public one comes first.
  EXPECT_EQ(monitor::checkHostNotPrivate("mixed.test", resolve)->kind, URLCheckErrorKind::PrivateHost);
  EXPECT_EQ(monitor::checkHostNotPrivate("v6private.test", resolve)->kind, URLCheckErrorKind::PrivateHost);
  EXPECT_EQ(monitor::checkHostNotPrivate("mapped.test", resolve)->kind, URLCheckErrorKind::PrivateHost);
  EXPECT_EQ(monitor::checkHostNotPrivate("cgnat.test", resolve)->kind, URLCheckErrorKind::PrivateHost);
  for (const char* name : {"compat.test", "sixtofour.test"}) {
    auto refused = monitor::checkHostNotPrivate(name, resolve);
    ASSERT_TRUE(refused) << name;
    EXPECT_EQ(refused->kind, URLCheckErrorKind::PrivateHost) << name;
  }
  auto empty = monitor::checkHostNotPrivate("empty.test", resolve);
  EXPECT_EQ(empty->kind, URLCheckErrorKind::DNSLookupEmpty);
  EXPECT_EQ(empty->message, "dns lookup empty");
  auto missing = monitor::checkHostNotPrivate("gone.test", resolve);
  EXPECT_EQ(missing->kind, URLCheckErrorKind::DNSLookupFailed);
  EXPECT_EQ(missing->message, "dns lookup failed: lookup gone.test: no such host");
  // IP literals and localhost names never reach the resolver
  EXPECT_EQ(monitor::checkHostNotPrivate("x.localhost", resolve)->kind, URLCheckErrorKind::PrivateHost);
  // The zone has no such entry, so a lookup would have come back as DNSLookupFailed instead of no
  // error.
  EXPECT_FALSE(monitor::checkHostNotPrivate("8.8.8.8", resolve));
}

TEST(IsPrivateIP, EveryRefusedRangeAndItsEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},        {"0.255.255.255", true},   {"1.0.0.0", false},
      {"10.0.0.0", true},       {"10.255.255.255", true},  {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true},     {"100.127.255.255", true},
      {"100.128.0.0", false},   {"127.0.0.1", true},       {"126.255.255.255", false},
      {"169.254.0.1", true},    {"169.253.255.255", false}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true},     {"172.31.255.255", true},
      {"172.32.0.0", false},    {"192.168.0.0", true},     {"192.169.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.0", true},     {"198.19.255.255", true},
      {"198.20.0.0", false},    {"224.0.0.1", true},       {"224.0.1.1", true},
      {"223.255.255.255", false}, {"239.255.255.255", true}, {"240.0.0.0", true}, {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"::", true},             {"::1", true},             {"::2", true},
      {"fc00::1", true},        {"fdff:ffff::1", true},    {"fe00::1", false},
      {"fe80::1", true},        {"febf::1", true},         {"fec0::1", true},
      {"ff02::1", true},        {"ff12::1", true},         {"ff05::1", true},
      {"64:ff9b::808:808", true}, {"64:ff9b:1::1", true},  {"2001:db8::1", false},
      {"::ffff:0.0.0.0", true}, {"::ffff:10.0.0.1", true}, {"::ffff:100.64.0.1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:169.254.169.254", true}, {"::ffff:198.18.0.1", true},
      {"::ffff:240.0.0.1", true}, {"::ffff:8.8.8.8", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = IPAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(monitor::isPrivateIP(*ip), want) << text;
  }
  EXPECT_TRUE(monitor::isLoopbackIP(*IPAddr::parse("::ffff:127.1.2.3")));
  EXPECT_FALSE(monitor::isLoopbackIP(*IPAddr::parse("10.0.0.1")));
  EXPECT_FALSE(IPAddr::parse("example.com"));
}
