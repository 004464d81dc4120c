// Forwarded client addresses: which spellings are addresses, the key a client counts under, and
// which peers are believed when they forward one.
#include <gtest/gtest.h>

#include <string>

#include "platform/net/client_address.h"

namespace net = platform::net;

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
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.substr(0, 80));
    auto ip = net::parseForwardedEntry(in);
    if (want == nullptr) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(net::clientLimitKey(c.in), c.key) << c.in;
    EXPECT_EQ(net::clientNetworkLimitKey(c.in), c.networkKey) << c.in;
  }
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
