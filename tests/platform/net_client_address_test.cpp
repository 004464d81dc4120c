// Forwarded client addresses: which spellings are addresses, the key a client counts under, and
// which peers are believed when they forward one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/client_address.h"

namespace net = platform::net;
using namespace std::string_literals;

TEST(ForwardedEntry, AddressesInTheirSpellingsAndEverythingElseRefused) {
  const std::pair<std::string, const char*> cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"  198.51.100.7 ", "198.51.100.7"},
      {"198.51.100.7:80", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"[::ffff:198.51.100.7]:8080", "198.51.100.7"},
      {"::ffff:c633:6407", "198.51.100.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:80", "2001:db8::1"},
      // Not an address: a name, junk, a bad port, an IPv4 address in brackets, a zone.
      {"not-an-ip", nullptr},
      {"", nullptr},
      {"unknown", nullptr},
      {"198.51.100.7:", nullptr},
      {"198.51.100.7:http", nullptr},
      {"198.51.100.7:123456", nullptr},
      {"198.51.100.7:80:80", nullptr},
      {"[198.51.100.7]", nullptr},
      {"[2001:db8::1]80", nullptr},
      {"[2001:db8::1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"198.051.100.7", nullptr},
      {"198.51.100.7 198.51.100.8", nullptr},
      {std::string(5000, '1'), nullptr},
      {"198.51.100.7" + std::string(100, ' '), nullptr},
      // A NUL ends the text for the C parser underneath; the rest must not be dropped unseen.
      {"198.51.100.7\0junk"s, nullptr},
      {"198.51.100.7\0"s, nullptr},
      {"198.51.100.7:80\0"s, nullptr},
      {"[2001:db8::1\0]"s, nullptr},
      {"2001:db8::1\0:1"s, nullptr},
  };
  for (const auto& [in, want] : cases) {
    // One entry is 5000 digits long, so the trace shows only its start.
    SCOPED_TRACE(in.substr(0, 80));
    // A port is dropped and a mapped address becomes plain IPv4, so one client has one spelling:
    // in ::ffff:c633:6407 the bytes c6 33 64 07 are 198.51.100.7. Two leading spaces are trimmed,
    // yet a hundred trailing ones make the entry refused.
    auto ip = net::parseForwardedEntry(in);
    if (want == nullptr) {
      // The message is evaluated only when the expectation fails, which is when there is an
      // address to print.
      EXPECT_FALSE(ip) << ip->str();
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->str(), want);
    }
  }
}

TEST(ClientLimitKey, IPv6CountsByItsSlash64AndItsNetworkByItsSlash48AndKeysStaySmall) {
  struct Case {
    std::string in, key, networkKey;
  };
  const Case cases[] = {
      {"198.51.100.7", "198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8:1::/48"},
      {"2001:db8:2:3::1", "2001:db8:2:3::/64", "2001:db8:2::/48"},
      {"2001:db8:1ff:ffff::1", "2001:db8:1ff:ffff::/64", "2001:db8:1ff::/48"},
      {"::1", "::/64", "::/48"},
      {"weird", "weird", "weird"},
  };
  // The first key keeps four groups of an IPv6 address and the second keeps three. So
  // 2001:db8:1:2::1 and 2001:db8:1:3::1 count apart by /64 but together under 2001:db8:1::/48.
  // IPv4 addresses are kept whole in both, and short text that is no address serves as its own
  // key.
  for (const auto& c : cases) {
    EXPECT_EQ(net::clientLimitKey(c.in), c.key) << c.in;
    EXPECT_EQ(net::clientNetworkLimitKey(c.in), c.networkKey) << c.in;
  }
  // The two long inputs agree in their first 70000 characters, so cutting the text to 80 bytes
  // would give them the same key; the short key has to depend on the end of the text as well.
  const std::string junk(70000, 'x');
  EXPECT_LE(net::clientLimitKey(junk).size(), 80u);
  EXPECT_NE(net::clientLimitKey(junk), net::clientLimitKey(junk + "y"));
  EXPECT_EQ(net::clientNetworkLimitKey(junk), net::clientLimitKey(junk));
}

TEST(TrustedProxyPeer, LoopbackAndPrivateOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"::1", true},          {"10.1.2.3", true},       {"172.31.0.1", true},
      {"192.168.1.1", true},   {"fd00::1", true},      {"::ffff:10.0.0.1", true}, {"172.32.0.1", false},
      {"203.0.113.5", false},  {"2001:db8::5", false}, {"::ffff:8.8.8.8", false}, {"not-an-ip", false},
      // Private to probes, but clients can arrive from them through translators.
      {"64:ff9b::cb00:7105", false}, {"100.64.0.1", false}, {"169.254.1.1", false}, {"fe80::1", false},
      {"2002:a00:1::1", false},      {"::10.0.0.1", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(net::isTrustedProxyPeer(std::string_view(in)), want) << in;
}

TEST(IPPrefix, ParsesAddressesAndRangesOnly) {
  const std::pair<std::string, const char*> cases[] = {
      // Accepted, in the form the config file is written back with (nullptr: refused).
      {"10.0.0.0/8", "10.0.0.0/8"},
      {" 192.0.2.7 ", "192.0.2.7"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"fd12:3456::1/7", "fc00::/7"},
      {"::1", "::1"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // IPv4-mapped: its IPv4 range
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      // A mapped range wider than the IPv4 space would match no peer, as peers are unmapped.
      {"::ffff:10.1.2.3/95", nullptr},
      {"::ffff:0:0/80", nullptr},
      {"::ffff:10.0.0.0/0", nullptr},
      {"", nullptr},
      {"  ", nullptr},
      {"localhost", nullptr},
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/ 8", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0.0/0008", nullptr},
      {"/8", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]:80", nullptr},
      {"fe80::1%eth0", nullptr},
      {"10.0.0.0/8, 192.168.0.0/16", nullptr},
      {"10.0.0.1\0junk"s, nullptr},
      {"10.0.0.0\0/8"s, nullptr},
      {"::1\0"s, nullptr},
  };
  for (const auto& [in, want] : cases) {
    auto p = net::IPPrefix::parse(in);
    if (!want) {
      // PrintToString makes an embedded NUL visible in the failure message.
      EXPECT_FALSE(p) << testing::PrintToString(in) << " read as " << p->str();
      continue;
    }
    ASSERT_TRUE(p) << in;
    EXPECT_EQ(p->str(), want) << in;
    // Writing a range out and reading it again must give an equal range, or a rewritten config
    // could change which peers are trusted.
    EXPECT_EQ(net::IPPrefix::parse(p->str()), p) << in << ": the written form reads back the same";
  }
}

TEST(TrustedProxyPeer, ConfiguredRanges) {
  struct Case {
    std::vector<const char*> trusted;
    const char* peer;
    bool want;
  };
  const Case cases[] = {
      {{"10.0.0.5"}, "10.0.0.5", true},
      {{"10.0.0.5"}, "::ffff:10.0.0.5", true},  // a mapped peer is its IPv4 address
      {{"10.0.0.5"}, "10.0.0.6", false},
      {{"10.0.0.5"}, "127.0.0.1", false},  // the defaults no longer apply
      {{"::ffff:10.0.0.5"}, "10.0.0.5", true},
      {{"172.18.0.0/16"}, "172.18.255.1", true},
      {{"172.18.0.0/16"}, "172.19.0.1", false},
      {{"192.0.2.128/25"}, "192.0.2.200", true},
      {{"192.0.2.128/25"}, "192.0.2.127", false},
      {{"2001:db8::/33"}, "2001:db8:7fff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"fd00:1::/64"}, "fd00:1::5", true},
      {{"fd00:1::/64"}, "fd00:2::5", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "2001:db8::1", false},  // an IPv4 range never holds an IPv6 peer
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "::ffff:203.0.113.9", false},
      {{"10.0.0.5", "2001:db8::/32"}, "2001:db8::9", true},
      {{}, "127.0.0.1", false},
      {{}, "::1", false},
  };
  for (const auto& c : cases) {
    std::vector<net::IPPrefix> trusted;
    // Dereferenced without a check, so every range in the table must be one that parses.
    for (const char* t : c.trusted) trusted.push_back(*net::IPPrefix::parse(t));
    auto peer = net::IPAddr::parse(c.peer);
    ASSERT_TRUE(peer) << c.peer;
    EXPECT_EQ(net::isTrustedProxyPeer(*peer, trusted), c.want) << c.peer << " in " << testing::PrintToString(c.trusted);
  }
}
