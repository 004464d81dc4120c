// Start-up with missing or unusable IP-geolocation files: warnings, and the site still serves.
#include <gtest/gtest.h>

#include "support/installed_site.h"
#include "support/xdb_maker.h"

namespace {

// Starts a site with both geolocation paths configured, once with neither file present and once
// with an IPv6 file at the IPv4 path. Both times the log must carry the matching warning and the
// server must still answer. The spec built here supplies the mismatched file, so what gets refused
// is its address version.
testsupport::XdbSpec v6File() {
  testsupport::XdbSpec s;
  s.ipVersion = 6;
  s.ranges = {{"2001:db8::", "2001:db8::ffff", "文档|0|0|0|0"}};
  return s;
}

}  // namespace

TEST(IPGeoStartupE2E, MissingOrBadFilesOnlyWarn) {
  struct Case {
    const char* name;
    bool writeBadV4;
    std::string logged;
  } cases[] = {
      {"both missing", false,
       "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启，或后台 IP库升级）"},
      {"IPv6 file as the v4 path", true,
       "warn: ip2region 未加载（登录 IP 地点解析不可用）: failed to create v4 config: ip verison not match: xdb file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TILVAR_INSTALLED_SITE(site, R"({"ipgeo":{"v4_xdb_path":"data/ip2region/ip2region_v4.xdb","v6_xdb_path":"data/ip2region/ip2region_v6.xdb"}})");
    // Written before start, since the warning is looked for in the log as soon as the server is
    // up.
    if (c.writeBadV4) site->server.writeFile("data/ip2region/ip2region_v4.xdb", testsupport::buildXdb(v6File()).bytes);
    ASSERT_TRUE(site->server.start()) << site->server.log();
    std::string log = site->server.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    auto r = site->server.get("/robots.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}
