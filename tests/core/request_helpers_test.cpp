/*
 * Checks how a hand-built Request is turned into a client address, a rate-limit key, a local
 * redirect target and an Ajax flag. Most tests walk a table: a row fills in the peer and the
 * headers, a core function reads them, and the result is compared with the expected text.
 * getClientIP takes the request alone, so the list of believed proxies comes from process-wide
 * configuration. The plain tests expect the built-in defaults, while the ConfigTest fixture loads
 * a new config.json per row and therefore depends on row order.
 */
#include "core/request_helpers.h"

#include <gtest/gtest.h>

#include "config_test_util.h"

using platform::http::Request;
using RequestHelpersConfig = configtest::ConfigTest;

TEST(RequestHelpers, GetClientIPTrustsForwardingOnlyFromProxies) {
  struct Case {
    const char* remote;
    const char* xff;
    const char* realIP;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5:4000", "198.51.100.1", nullptr, "203.0.113.5"},       // public peer: headers ignored
      {"127.0.0.1:4000", "198.51.100.1", nullptr, "198.51.100.1"},        // local proxy
      {"127.0.0.1:4000", "6.6.6.6, 198.51.100.1", nullptr, "198.51.100.1"},  // right-most: the proxy's entry
      {"10.1.2.3:1", " , 198.51.100.9 ,", nullptr, "198.51.100.9"},
      {"192.168.1.1:1", nullptr, " 198.51.100.7 ", "198.51.100.7"},
      // Normalised: canonical IPv6, IPv4-mapped as IPv4, ports and brackets dropped.
      {"127.0.0.1:1", nullptr, " 2001:0db8:0000:0000:0000:ff00:0042:8329 ", "2001:db8::ff00:42:8329"},
      {"127.0.0.1:1", "1.2.3.4, 2001:0db8:0000:0000:0000:ff00:0042:8330", nullptr, "2001:db8::ff00:42:8330"},
      {"127.0.0.1:1", "198.51.100.1:80", nullptr, "198.51.100.1"},
      {"127.0.0.1:1", "[2001:db8::1]:80", nullptr, "2001:db8::1"},
      {"127.0.0.1:1", "::ffff:198.51.100.1", nullptr, "198.51.100.1"},
      {"127.0.0.1:1", nullptr, "[::ffff:198.51.100.1]:443", "198.51.100.1"},
      // An entry that is no address passes the turn: to X-Real-IP, then to the peer. Entries to
      // its left came from the client and never count.
      {"127.0.0.1:1", "not-an-ip", "198.51.100.6", "198.51.100.6"},
      {"127.0.0.1:1", "198.51.100.1, not-an-ip", nullptr, "127.0.0.1"},
      {"127.0.0.1:1", "unknown", "also-junk", "127.0.0.1"},
      {"10.0.0.2:1", "198.51.100.1:http", nullptr, "10.0.0.2"},
      {"10.0.0.2:1", "x", "x", "10.0.0.2"},
      {"[::ffff:127.0.0.1]:1", "junk", nullptr, "127.0.0.1"},
      {"[2001:0db8::0005]:80", nullptr, nullptr, "2001:db8::5"},
      {"[::ffff:203.0.113.9]:80", nullptr, nullptr, "203.0.113.9"},
      {"weird", nullptr, nullptr, "weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    Request r = Request::make("GET", "/");
    r.remoteAddr = c.remote;
    // nullptr leaves the header out altogether, which is a different input from a header with an
    // empty value.
    if (c.xff) r.header.set("X-Forwarded-For", c.xff);
    if (c.realIP) r.header.set("X-Real-IP", c.realIP);
    EXPECT_EQ(core::getClientIP(r), c.want);
  }
  // The proxy's entry is in the last header line when a client sent its own line first.
  Request r = Request::make("GET", "/");
  // remoteAddr stays as Request::make sets it, so the expected result relies on that default being
  // a peer that may name the client.
  r.header.add("X-Forwarded-For", "1.1.1.1");
  r.header.add("X-Forwarded-For", "198.51.100.4");
  EXPECT_EQ(core::getClientIP(r), "198.51.100.4");
  // Long junk falls through too, and the limit key stays small.
  Request junk = Request::make("GET", "/");
  junk.remoteAddr = "127.0.0.1:1";
  // 65536 letters form one entry that is no address. The result has to be the short peer address
  // and not a copy of the header.
  junk.header.set("X-Forwarded-For", std::string(65536, 'a'));
  EXPECT_EQ(core::getClientIP(junk), "127.0.0.1");
}

// server.trusted_proxies decides which peers may name the client: absent keeps loopback and
// private peers, [] believes nobody, a list believes exactly its members.
TEST_F(RequestHelpersConfig, GetClientIPBelievesOnlyTheConfiguredProxies) {
  struct Case {
    const char* trusted;  // the JSON value of server.trusted_proxies; nullptr: key absent
    const char* remote;
    const char* xff;
    const char* realIP;
    const char* want;
  };
  // The rows share state through the loaded configuration, so their order carries meaning: the row
  // that expects the defaults back must follow the "[]" rows. IPv4-mapped forms match plain IPv4
  // in both directions, whether the list or the peer is written as ::ffff:10.0.0.5.
  const Case cases[] = {
      {nullptr, "10.0.0.2:1", "203.0.113.1", nullptr, "203.0.113.1"},
      {nullptr, "203.0.113.5:1", "203.0.113.1", nullptr, "203.0.113.5"},
      {"[]", "127.0.0.1:1", "203.0.113.1", nullptr, "127.0.0.1"},
      {"[]", "127.0.0.1:1", nullptr, "203.0.113.1", "127.0.0.1"},
      {"[]", "[::1]:1", "203.0.113.1", "203.0.113.2", "::1"},
      {"[]", "[::ffff:10.0.0.2]:1", "203.0.113.1", nullptr, "10.0.0.2"},
      // The defaults come back when a later load leaves the key out.
      {nullptr, "127.0.0.1:1", "203.0.113.1", nullptr, "203.0.113.1"},
      {R"(["192.0.2.10"])", "192.0.2.10:1", "6.6.6.6, 203.0.113.1", nullptr, "203.0.113.1"},
      {R"(["192.0.2.10"])", "10.0.0.2:1", "203.0.113.1", nullptr, "10.0.0.2"},
      {R"(["192.0.2.10"])", "127.0.0.1:1", nullptr, "203.0.113.1", "127.0.0.1"},
      {R"(["198.51.100.0/24"])", "198.51.100.77:1", "junk", "203.0.113.2", "203.0.113.2"},
      {R"(["198.51.100.0/24"])", "198.51.101.1:1", "203.0.113.2", nullptr, "198.51.101.1"},
      {R"(["fd00:1::/64"])", "[fd00:1::9]:1", "2001:db8::7", nullptr, "2001:db8::7"},
      {R"(["fd00:1::/64"])", "[fd00:2::9]:1", "2001:db8::7", nullptr, "fd00:2::9"},
      {R"(["10.0.0.5"])", "[::ffff:10.0.0.5]:1", "203.0.113.3", nullptr, "203.0.113.3"},
      {R"(["::ffff:10.0.0.5"])", "10.0.0.5:1", nullptr, "[2001:db8::8]:443", "2001:db8::8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trusted ? c.trusted : "absent") + " " + c.remote);
    // The server object is left open here and closed by the brace in the write below. With "[]"
    // the text grows to {"port": 1, "trusted_proxies": [] before that brace arrives; with nullptr
    // the key never appears.
    std::string server = R"({"port": 1)";
    if (c.trusted) server += std::string(R"(, "trusted_proxies": )") + c.trusted;
    dir.write("config.json", R"({"server": )" + server + R"(}, "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}})");
    // Loading replaces the proxy list used by getClientIP, so it must come before the request is
    // judged.
    auto cfg = core::LoadConfig(dir.file("config.json"));
    ASSERT_TRUE(cfg) << cfg.error().message;
    Request r = Request::make("GET", "/");
    r.remoteAddr = c.remote;
    if (c.xff) r.header.set("X-Forwarded-For", c.xff);
    if (c.realIP) r.header.set("X-Real-IP", c.realIP);
    EXPECT_EQ(core::getClientIP(r), c.want);
  }
  // A save from the admin console keeps the list in force; a reset brings back the defaults.
  ASSERT_TRUE(core::UpdateAndSave([](core::Config& c) -> platform::Result<void> {
    c.app.name = "renamed";
    return {};
  }));
  Request r = Request::make("GET", "/");
  r.remoteAddr = "127.0.0.1:1";
  r.header.set("X-Real-IP", "203.0.113.9");
  EXPECT_EQ(core::getClientIP(r), "127.0.0.1");
  core::ResetConfigState();
  // The same request is judged a second time. With the list gone, loopback is believed again and
  // the header value wins.
  EXPECT_EQ(core::getClientIP(r), "203.0.113.9");
}

// An IPv6 client is keyed by its first four groups, so changing the lower 64 bits does not yield a
// new key: 2001:db8:1:2::abcd and 2001:db8:1:2:aaaa:bbbb:cccc:dddd both give 2001:db8:1:2::/64.
// IPv4 addresses are used whole, without the port.
TEST(RequestHelpers, ClientLimitKeyCountsIPv6ByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"198.51.100.7:80", "198.51.100.7"},
      {"[2001:db8:1:2::abcd]:80", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
  };
  for (const auto& [xff, want] : cases) {
    Request r = Request::make("GET", "/");
    r.remoteAddr = "127.0.0.1:1";
    r.header.set("X-Forwarded-For", xff);
    EXPECT_EQ(core::clientLimitKey(r), want) << xff;
  }
  // The recorded address stays whole.
  Request r = Request::make("GET", "/");
  r.remoteAddr = "[2001:db8:1:2::abcd]:80";
  EXPECT_EQ(core::getClientIP(r), "2001:db8:1:2::abcd");
}

// An empty result means the target was refused. Outer spaces are trimmed, but a backslash or
// control character inside the path refuses the whole value instead of being removed. A leading
// slash is not enough: browsers read "//host" as another site and treat "/\" the same way.
TEST(RequestHelpers, SafeRedirectKeepsOnlyLocalPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"  /a  ", "/a"},
      {"/", "/"},
      {"/user/monitors?page=2", "/user/monitors?page=2"},
      {"//evil.com", ""},
      {"/\\evil.com", ""},
      {"https://evil.com/", ""},
      {"javascript:alert(1)", ""},
      {"user/monitors", ""},
      {"", ""},
      {"/a\r\nSet-Cookie: x=1", ""},
      {"/a\\b", ""},
      {"/a\tb", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(core::safeRedirect(in), want) << in;
}

// Three signals count: the exact X-Requested-With value, _ajax equal to 1, or application/json
// somewhere in Accept, even with a q value. The near misses are a lower-case header value and
// _ajax=true.
TEST(RequestHelpers, AdminIsAjax) {
  auto make = [](const char* target, const char* header, const char* value) {
    Request r = Request::make("GET", target);
    if (header) r.header.set(header, value);
    return r;
  };
  Request a = make("/", "X-Requested-With", "XMLHttpRequest");
  Request b = make("/", "X-Requested-With", "xmlhttprequest");
  Request c = make("/?_ajax=1", nullptr, nullptr);
  Request d = make("/", "Accept", "text/html, application/json;q=0.9");
  Request e = make("/?_ajax=true", "Accept", "text/html");
  EXPECT_TRUE(core::adminIsAjax(a));
  EXPECT_FALSE(core::adminIsAjax(b));
  EXPECT_TRUE(core::adminIsAjax(c));
  EXPECT_TRUE(core::adminIsAjax(d));
  EXPECT_FALSE(core::adminIsAjax(e));
  // The flag may also come from a form body. The Content-Type is set because it tells how the body
  // is encoded.
  Request f = Request::make("POST", "/");
  f.header.set("Content-Type", "application/x-www-form-urlencoded");
  f.body = "_ajax=1";
  EXPECT_TRUE(core::adminIsAjax(f));
}
