// server.trusted_proxies against the real server: the tests talk from 127.0.0.1, so a list that
// leaves loopback out makes every forwarded address the client's own pick, and it is ignored.
#include <gtest/gtest.h>

#include "auth_helpers.h"
#include "platform/db/value.h"

using authtest::kLocked;
using authtest::kWelcome;
using authtest::kWrong;

namespace {

TEST(TrustedProxiesE2E, OnlyListedPeersNameTheClient) {
  struct Case {
    const char* sections;
    const char* lastIP;       // recorded for a sign-in that names 203.0.113.7 in both headers
    bool sprayShareCount;     // ten failures "from" ten forwarded addresses lock the next one out
  } cases[] = {
      {R"({"server":{"trusted_proxies":[]}})", "127.0.0.1", true},
      {R"({"server":{"trusted_proxies":["10.0.0.0/8", "::1"]}})", "127.0.0.1", true},
      {R"({"server":{"trusted_proxies":["127.0.0.1"]}})", "203.0.113.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections);
    TILVAR_INSTALLED_SITE(site, c.sections);
    ASSERT_TRUE(site->server.start()) << site->server.log();
    int64_t id = authtest::addAccount(*site, "dora", "dora@example.test", "s3cure-enough");
    ASSERT_GT(id, 0);
    authtest::SignInClient client{site->server};

    EXPECT_EQ(client.signIn({{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "203.0.113.7"}}, "dora", "s3cure-enough"),
              kWelcome);
    auto last = site->database->db().GetOnePrepared("SELECT last_ip FROM tl_users WHERE id=?", {id});
    ASSERT_TRUE(last);
    EXPECT_EQ(platform::db::toString(*last), c.lastIP);

    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(client.signIn("198.51.100." + std::to_string(i), "dora", "guess"), kWrong) << i;
    EXPECT_EQ(client.signIn("198.51.100.200", "dora", "s3cure-enough"), c.sprayShareCount ? kLocked : kWelcome);
  }
}

TEST(TrustedProxiesE2E, ABadEntryStopsTheStartNamingIt) {
  testsupport::E2EServer s;
  s.writeConfig(R"({"server":{"port":PORT,"trusted_proxies":["127.0.0.1","10.0.0.0/40"]}})");
  s.writeFile("cache/install.lock", "x");
  EXPECT_FALSE(s.start());
  auto status = s.waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(s.log().find("server.trusted_proxies: \"10.0.0.0/40\" is not an IP address or CIDR range"),
            std::string::npos)
      << s.log();
}

}  // namespace
