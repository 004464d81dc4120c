// The one rule set for private and local addresses, in the less common spellings, and its
// use at connect time by the shared outbound client.
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/net/address_guard.h"
#include "platform/net/ip_addr.h"
#include "support/test_target.h"

using platform::net::IPAddr;

TEST(NetAddressRules, SpellingsThatCarryOrReachPrivateAddresses) {
  const std::pair<const char*, bool> cases[] = {
      // IPv4-compatible ::a.b.c.d is judged by its IPv4 address, whichever way it is written
      {"::127.0.0.1", true},
      {"::7f00:1", true},
      {"::10.1.2.3", true},
      {"::a9fe:a9fe", true},  // 169.254.169.254
      {"::192.168.0.1", true},
      {"::0.0.0.2", true},
      {"::8.8.8.8", false},
      {"::808:808", false},
      // IPv4-mapped keeps its meaning
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:192.0.0.8", true},
      {"::ffff:8.8.8.8", false},
      // NAT64: the well-known prefix and the local-use prefix reach anything
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9b:2::1", false},
      // 6to4 by its embedded IPv4 address
      {"2002:7f00:1::1", true},
      {"2002:a00:1::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:c000:5::1", true},  // 192.0.0.5
      {"2002:808:808::1", false},
      {"2003:7f00:1::1", false},
      // site-local fec0::/10, edges included
      {"fec0::1", true},
      {"feff:ffff::1", true},
      {"fe7f::1", false},
      // 192.0.0.0/24 and its neighbours
      {"192.0.0.0", true},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"191.255.255.255", false},
      // unchanged classes still hold in their plain forms
      {"::", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"fd00::1", true},
      {"2606:4700::1111", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = IPAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(platform::net::isPrivateIP(*ip), want) << text;
    // The connect-time decision for the same address, with no allowances.
    EXPECT_EQ(platform::net::addressAllowed(*ip, 80, {}), !want) << text;
  }
  // The test allowance for loopback does not stretch to the IPv4-compatible spelling.
  platform::net::AddressRules loopbackOK;
  loopbackOK.loopback = true;
  EXPECT_TRUE(platform::net::addressAllowed(*IPAddr::parse("127.0.0.1"), 80, loopbackOK));
  EXPECT_FALSE(platform::net::addressAllowed(*IPAddr::parse("::127.0.0.1"), 80, loopbackOK));
}

TEST(NetAddressRules, TranslatedDiscardMulticastAndReservedRanges) {
  const std::pair<const char*, bool> cases[] = {
      // IPv4-translated ::ffff:0:a.b.c.d is judged by the IPv4 address inside
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:a9fe:a9fe", true},
      {"::ffff:0:0.0.0.0", true},
      {"::ffff:0:8.8.8.8", false},
      {"::fffe:0:127.0.0.1", false},  // outside the prefix: an ordinary (unrouted) IPv6 address
      // discard-only 100::/64, edges
      {"100::", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::", false},
      // multicast, every scope
      {"224.0.0.0", true},
      {"224.0.1.1", true},
      {"239.255.255.255", true},
      {"223.255.255.255", false},
      {"ff00::", true},
      {"ff05::2", true},
      {"ff0e::1", true},
      {"::ffff:239.1.1.1", true},
      {"feff::1", true},  // fec0::/10 as before
      // reserved and broadcast
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"::ffff:255.255.255.255", true},
  };
  for (const auto& [text, want] : cases) {
    auto ip = IPAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(platform::net::isPrivateIP(*ip), want) << text;
    EXPECT_EQ(platform::net::addressAllowed(*ip, 80, {}), !want) << text;
  }
}

TEST(NetAddressRules, OutboundClientRefusesNewRangesBeforeConnecting) {
  testsupport::TestTarget target;
  const std::string port = std::to_string(target.port());
  for (const std::string host : {"[::ffff:0:127.0.0.1]", "[100::1]", "[ff05::1]", "239.1.2.3", "255.255.255.255"}) {
    platform::http::ClientRequest q;
    q.url = "http://" + host + ":" + port + "/ok";
    q.checkAddress = true;
    q.allowHost = "127.0.0.1";
    q.allowPort = target.port();
    auto r = platform::http::fetch(q);
    ASSERT_FALSE(r) << host << " status " << r->status;
    EXPECT_NE(r.error().what().find("private or local address not allowed"), std::string::npos)
        << host << ": " << r.error().what();
  }
  EXPECT_EQ(target.hits(), 0);
}

TEST(NetAddressRules, OutboundClientRefusesCompatibleSpellingBeforeConnecting) {
  testsupport::TestTarget target;
  // The allowance names the target's own address and port; another spelling of it is refused.
  platform::http::ClientRequest q;
  q.url = "http://[::127.0.0.1]:" + std::to_string(target.port()) + "/ok";
  q.checkAddress = true;
  q.allowHost = "127.0.0.1";
  q.allowPort = target.port();
  auto r = platform::http::fetch(q);
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_NE(r.error().what().find("dial ::127.0.0.1: private or local address not allowed"), std::string::npos)
      << r.error().what();
  EXPECT_EQ(target.hits(), 0);
}
