/*
 * Checks how an address becomes a location record and how that record becomes a Chinese or English
 * label, then how the databases behind it are loaded and replaced while lookups run. InitIPGeo
 * swaps the service that LookupIPGeo reads, and this state is shared by the whole process, so the
 * tests that load a database end with noService(). Database files are written into temporary
 * directories from the fixture's specs. The last two tests keep searchers of the old pool on loan,
 * which holds up its close for as long as they need.
 */
#include "ipgeo/geo_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipgeo/country_names.h"
#include "ipgeo/geo_label.h"
#include "ipgeo/xdb_fixture.h"
#include "support/temp_dir.h"

using namespace ipgeo;
using testsupport::TempDir;

namespace {

std::string zh(const IPGeoInfo& g) { return FormatGeoLabelLang("zh-CN", g.Country, g.Province, g.City, g.ISP, g.Code); }
std::string en(const IPGeoInfo& g) { return FormatGeoLabelLang("en", g.Country, g.Province, g.City, g.ISP, g.Code); }

// Pointing the service at an empty directory unloads it: both default files are absent, which
// counts as success and leaves a null service.
void noService() {
  TempDir empty;
  ASSERT_TRUE(InitIPGeo(empty.path().string(), "", "").has_value());
  ASSERT_EQ(currentIPGeoService(), nullptr);
}

}  // namespace

TEST(IPGeo, SpecialAddressesNeedNoServiceAndOthersGiveTheEmptyRecordWithout) {
  noService();
  const IPGeoInfo local{.Country = "本地", .Code = "LOCAL"}, priv{.Country = "内网", .Code = "PRIVATE"};
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1", "[::1]:8080", " ::ffff:127.0.0.1 "}) {
    EXPECT_EQ(LookupIPGeo(ip), local) << ip;
  }
  for (const char* ip : {"10.1.2.3", "172.31.0.1", "172.16.0.0", "192.168.0.1", "169.254.1.1", "224.0.0.251", "fd00::1",
                         "fc00::1", "fe80::1", "febf::1", "ff02::1", "ff12::fb"}) {
    EXPECT_EQ(LookupIPGeo(ip), priv) << ip;
  }
  for (const char* ip : {"172.32.0.1", "100.64.0.1", "0.0.0.0", "::", "224.0.1.1", "ff05::1", "fec0::1", "8.8.8.8", "",
                         "  ", "junk", "1.2.3.4:80"}) {
    EXPECT_EQ(LookupIPGeo(ip), IPGeoInfo{}) << ip;
  }
  EXPECT_EQ(zh(LookupIPGeo("127.0.0.1")), "本地");
  EXPECT_EQ(en(LookupIPGeo("::1")), "Local");
  EXPECT_EQ(zh(LookupIPGeo("10.0.0.1")), "内网");
  EXPECT_EQ(en(LookupIPGeo("fe80::1")), "Private network");
  EXPECT_EQ(zh(IPGeoInfo{}), "");
  EXPECT_EQ(en(IPGeoInfo{}), "");
}

// A region text is country|province|city|ISP|code. Fields are trimmed, "0" or a missing field
// becomes empty, and whatever follows the fifth is ignored. The labels leave out the ISP and any
// part that repeats the one before it.
TEST(IPGeo, RegionTextsAndTheirLabels) {
  struct Case {
    const char* region;
    IPGeoInfo info;
    const char* zh;
    const char* en;
  } cases[] = {
      {"中国|广东省|深圳市|电信|CN", {"中国", "广东省", "深圳市", "电信", "CN"}, "中国 · 广东省 · 深圳市",
       "China · Guangdong · Shenzhen"},
      // exact comparison in Chinese, case-insensitive in English
      {"中国|北京|北京市|联通|CN", {"中国", "北京", "北京市", "联通", "CN"}, "中国 · 北京 · 北京市", "China · Beijing"},
      {"美国|0|0|0|US", {"美国", "", "", "", "US"}, "美国", "United States"},
      {" 中国 | 广西壮族自治区 | 南宁市 |0| cn ", {"中国", "广西壮族自治区", "南宁市", "", "cn"},
       "中国 · 广西壮族自治区 · 南宁市", "China · Guangxi · Nanning"},
      {"中国|吉林省|延边朝鲜族自治州|电信|CN", {"中国", "吉林省", "延边朝鲜族自治州", "电信", "CN"},
       "中国 · 吉林省 · 延边朝鲜族自治州", "China · Jilin · 延边朝鲜族自治州"},
      {"中国|市|市|x", {"中国", "市", "市", "x", ""}, "中国 · 市", "China · 市"},
      {"中国|台湾|台北|中华电信|TW|extra|more", {"中国", "台湾", "台北", "中华电信", "TW"}, "中国 · 台湾 · 台北",
       "Taiwan · Taipei"},
      {"俄罗斯", {"俄罗斯", "", "", "", ""}, "俄罗斯", "俄罗斯"},
      {"Japan|Tokyo|Tokyo|0|0", {"Japan", "Tokyo", "Tokyo", "", ""}, "Japan · Tokyo", "Japan · Tokyo"},
      {"香港特别行政区|0|0|0|0", {"香港特别行政区", "", "", "", ""}, "香港特别行政区", "Hong Kong"},
      {"", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    auto g = ParseIPRegion(c.region);
    EXPECT_EQ(g, c.info);
    EXPECT_EQ(zh(g), c.zh);
    EXPECT_EQ(en(g), c.en);
  }
}

// English is chosen for "en" alone or followed by "-" or "_", with case and outer blanks ignored.
// A mere prefix as in "english" or "enx" does not count, and all the other tags here, the empty
// one included, give Chinese.
TEST(IPGeo, LanguageTagsChooseTheLabelLanguage) {
  const std::pair<const char*, bool> tags[] = {{"en", true},     {"EN", true},       {"en_US", true}, {"en-GB", true},
                                               {" en-us ", true}, {"zh-CN", false},  {"english", false},
                                               {"", false},       {"enx", false},    {"zh-en", false}};
  for (auto [tag, english] : tags) {
    EXPECT_EQ(preferEnglishGeo(tag), english) << tag;
    EXPECT_EQ(FormatGeoLabelLang(tag, "中国", "", "", "", "CN"), english ? "China" : "中国") << tag;
  }
}

// The reference is the ISO 3166-1 list that the iso-codes package installs on the system, so the
// test needs that package.
TEST(IPGeo, CountryTableHoldsExactlyTheAssignedCodes) {
  std::ifstream in("/usr/share/iso-codes/json/iso_3166-1.json");
  ASSERT_TRUE(in) << "iso-codes is installed by scripts/deps.sh";
  std::set<std::string> codes;
  const auto iso = nlohmann::json::parse(in);
  for (const auto& e : iso.at("3166-1")) codes.insert(e["alpha_2"].get<std::string>());
  const auto& names = englishCountryNames();
  std::set<std::string> ours;
  for (const auto& [code, name] : names) {
    ours.insert(code);
    EXPECT_FALSE(name.empty()) << code;
    EXPECT_EQ(name.find(','), std::string::npos) << code << " " << name;  // no "X, Republic of"
  }
  // Set equality works both ways: it catches an assigned code the table lacks and a code the
  // standard does not assign.
  EXPECT_EQ(ours, codes);
  EXPECT_EQ(names.size(), 249u);
  const std::pair<const char*, const char*> telling[] = {
      {"CN", "China"},        {"TW", "Taiwan"},         {"HK", "Hong Kong"},      {"MO", "Macao"},
      {"TR", "Türkiye"},      {"CD", "Congo (DRC)"},    {"CG", "Congo"},          {"CZ", "Czechia"},
      {"SZ", "Eswatini"},     {"MK", "North Macedonia"}, {"CV", "Cabo Verde"},    {"KP", "North Korea"},
      {"KR", "South Korea"},  {"BQ", "Caribbean Netherlands"}, {"CC", "Cocos Islands"}, {"HM", "Heard Island"},
      {"GS", "South Georgia"}, {"UM", "U.S. Outlying Islands"}, {"VI", "U.S. Virgin Islands"},
      {"VG", "British Virgin Islands"}, {"VA", "Vatican City"}, {"PS", "Palestine"}, {"RU", "Russia"},
      {"SY", "Syria"},        {"IR", "Iran"},           {"LA", "Laos"},           {"BN", "Brunei"},
      {"FM", "Micronesia"},   {"MF", "Saint Martin"},   {"SX", "Sint Maarten"},   {"PN", "Pitcairn Islands"},
      {"AX", "Åland Islands"}, {"CI", "Côte d'Ivoire"}, {"GB", "United Kingdom"}, {"US", "United States"},
  };
  // at() throws for an absent code, so a missing entry fails the test too.
  for (auto [code, name] : telling) EXPECT_EQ(names.at(code), name) << code;
}

TEST(IPGeo, LoadsWhatIsPresentAndStripsBracketsAndPorts) {
  TempDir dir;
  testsupport::writeXdb(dir.path() / "data/ip2region/ip2region_v6.xdb", ipgeotest::v6Spec());
  // relative default paths resolve against the base directory; only the v6 file exists
  ASSERT_TRUE(InitIPGeo(dir.path().string(), "", " ").has_value());
  auto svc = currentIPGeoService();
  ASSERT_NE(svc, nullptr);
  // With no v4 file the service still loads, just without a v4 pool, and IPv4 lookups give the
  // empty record.
  EXPECT_EQ(svc->v4Pool(), nullptr);
  EXPECT_EQ(LookupIPGeo("1.0.0.1"), IPGeoInfo{});
  const IPGeoInfo doc{.Country = "文档"};
  EXPECT_EQ(LookupIPGeo("2001:db8::1"), doc);
  EXPECT_EQ(LookupIPGeo("[2001:db8::1]:443"), doc);
  EXPECT_EQ(LookupIPGeo(" [2001:db8::1] "), doc);
  EXPECT_EQ(LookupIPGeo("2001:db8::1:443"), doc);  // a valid address in itself
  // An opening bracket without its closing one is not repaired.
  EXPECT_EQ(LookupIPGeo("[2001:db8::1"), IPGeoInfo{});
  EXPECT_EQ(LookupIPGeo("2400:3201:1::1:5"), IPGeoInfo{});  // range without region

  testsupport::writeXdb(dir.path() / "v4.xdb", ipgeotest::v4Spec());
  // The folder x is never created: the path is cleaned as text, so "./x/../v4.xdb" becomes
  // "v4.xdb" under the base directory.
  ASSERT_TRUE(InitIPGeo(dir.path().string(), "./x/../v4.xdb", "").has_value());
  EXPECT_EQ(LookupIPGeo("1.0.0.1"), (IPGeoInfo{"中国", "广东省", "深圳市", "电信", "CN"}));
  EXPECT_EQ(LookupIPGeo("172.32.0.1"), (IPGeoInfo{"中国", "上海", "上海市", "电信", "CN"}));
  EXPECT_EQ(LookupIPGeo("100.64.0.1"), (IPGeoInfo{"共享地址", "", "", "", ""}));
  // An IPv4-mapped address is answered from the v4 database.
  EXPECT_EQ(LookupIPGeo("::ffff:1.0.0.1").City, "深圳市");
  noService();
}

// An empty path falls back to the default, and a relative one is joined to the base and cleaned.
// An absolute path ignores the base, an empty base leaves the path relative, and ".." may climb
// out of the base: "/base/" with "../up.xdb" gives "/up.xdb".
TEST(IPGeo, ResolvesPaths) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/base", "", "/base/data/ip2region/ip2region_v4.xdb"},
      {"/base", " a//b/./c.xdb ", "/base/a/b/c.xdb"},
      {"/base", "/abs/../x.xdb", "/x.xdb"},
      {"", "rel/../r.xdb", "r.xdb"},
      {"/base/", "../up.xdb", "/up.xdb"},
  };
  for (auto [base, path, want] : cases)
    EXPECT_EQ(resolveIPGeoXdbPath(base, path, "data/ip2region/ip2region_v4.xdb"), want) << base << " " << path;
}

TEST(IPGeo, AFailedReloadKeepsTheOldServiceServing) {
  TempDir dir;
  auto v4 = (dir.path() / "v4.xdb").string();
  testsupport::writeXdb(v4, ipgeotest::v4Spec());
  // "none.xdb" does not exist, so the v6 side is simply left out and only the v4 file matters.
  ASSERT_TRUE(InitIPGeo(dir.path().string(), v4, "none.xdb").has_value());
  auto before = currentIPGeoService();

  // the new v4 file is an IPv6 one, then a truncated one
  testsupport::writeXdb(dir.path() / "bad.xdb", ipgeotest::v6Spec());
  auto r = InitIPGeo(dir.path().string(), "bad.xdb", "none.xdb");
  ASSERT_FALSE(r.has_value());
  // The message carries the resolved path, although the file was given as "bad.xdb".
  EXPECT_EQ(r.error().message, "failed to create v4 config: ip verison not match: xdb file " +
                                   (dir.path() / "bad.xdb").string() + " with ip version=IPv6, as IPv4 expected");
  dir.write("short.xdb", std::string(300, '\3'));
  EXPECT_FALSE(InitIPGeo(dir.path().string(), "short.xdb", "").has_value());
  // The same object must still be installed, not an equal one loaded again.
  EXPECT_EQ(currentIPGeoService(), before);
  EXPECT_EQ(LookupIPGeo("1.0.0.1").City, "深圳市");
  noService();
}

// The replaced service is closed after the swap, outside the lock: while one of its searchers
// is still lent (so its close waits), lookups already answer from the new service.
TEST(IPGeo, LookupsNeverWaitForTheReplacedServiceToClose) {
  TempDir dir;
  auto oldFile = (dir.path() / "old.xdb").string(), newFile = (dir.path() / "new.xdb").string();
  auto spec = ipgeotest::v4Spec();
  testsupport::writeXdb(oldFile, spec);
  spec.ranges[0].region = "新|0|0|0|0";
  testsupport::writeXdb(newFile, spec);
  ASSERT_TRUE(InitIPGeo(dir.path().string(), oldFile, "none.xdb").has_value());

  auto old = currentIPGeoService();
  auto held = old->v4Pool()->BorrowSearcher();  // a lookup in progress on the old service
  std::atomic<bool> reloadDone{false};
  // The reload needs its own thread: InitIPGeo does not return until the searcher held above is
  // back.
  auto reload = std::async(std::launch::async, [&] {
    auto r = InitIPGeo(dir.path().string(), newFile, "none.xdb");
    reloadDone = true;
    return r;
  });

  int lookups = 0;
  bool sawNew = false;
  // The moment of the swap is not known, so the loop accepts the old or the new answer until the
  // new one first appears.
  while (!sawNew) {
    auto g = LookupIPGeo("1.0.0.1");
    ASSERT_TRUE(g.City == "深圳市" || g.Country == "新") << g.Country;  // never the empty record
    sawNew = g.Country == "新";
    ++lookups;
  }
  // The old pool cannot have finished closing: its lent searcher is still out.
  EXPECT_FALSE(reloadDone.load());
  // From here on the old answer must not return, even though the old pool is still closing.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(LookupIPGeo("1.0.0.1").Country, "新");
  EXPECT_FALSE(reloadDone.load());
  EXPECT_EQ(*held->Search("1.0.0.1"), "中国|广东省|深圳市|电信|CN");  // the held lookup completes
  // Must come before reload.get(): the reload waits for this searcher, and waiting for the reload
  // first would never end.
  old->v4Pool()->ReturnSearcher(std::move(held));
  EXPECT_TRUE(reload.get().has_value());
  EXPECT_EQ(old->v4Pool()->LoanCount(), 0);
  noService();
}

// A lookup that took the old service just before the swap and then met its close asks the new
// one: every searcher of the old pool is lent, so the lookup waits in the pool until the close
// wakes it with nothing to borrow.
TEST(IPGeo, ALookupCaughtByTheReplacedServicesCloseAnswersFromTheNewOne) {
  TempDir dir;
  auto oldFile = (dir.path() / "old.xdb").string(), newFile = (dir.path() / "new.xdb").string();
  auto spec = ipgeotest::v4Spec();
  testsupport::writeXdb(oldFile, spec);
  spec.ranges[0].region = "新|0|0|0|0";
  testsupport::writeXdb(newFile, spec);
  ASSERT_TRUE(InitIPGeo(dir.path().string(), oldFile, "none.xdb").has_value());

  auto old = currentIPGeoService();
  std::vector<std::unique_ptr<Searcher>> lent;
  // Takes every searcher of the old pool, so the next borrower has to wait.
  for (int i = 0; i < kServiceSearchers; ++i) lent.push_back(old->v4Pool()->BorrowSearcher());
  auto lookup = std::async(std::launch::async, [] { return LookupIPGeo("1.0.0.1"); });
  while (old->v4Pool()->WaitingCount() == 0) std::this_thread::yield();

  // Started only once the lookup is seen waiting in the old pool, so that the close is sure to
  // find it there.
  auto reload = std::async(std::launch::async, [&] { return InitIPGeo(dir.path().string(), newFile, "none.xdb"); });
  // Read while all the lent searchers are still out: the lookup cannot have got one of them, so
  // only the close can have woken it and sent it to the new service.
  EXPECT_EQ(lookup.get().Country, "新");
  // The close ends as soon as the last lent searcher is back.
  for (auto& s : lent) old->v4Pool()->ReturnSearcher(std::move(s));
  EXPECT_TRUE(reload.get().has_value());
  EXPECT_EQ(old->v4Pool()->LoanCount(), 0);
  noService();
}
