/*
 * Checks the edition limits, the names and addresses a build presents, and the links to the
 * official hub. Brand objects are built from explicit values, so those tests don't depend on what
 * the running build was compiled with. The hub functions instead read a product code and a base
 * address recorded for the whole process, and the tests that use them reset that state before and
 * after. Most cases are tables of input and expected text, because the rules are mainly about
 * trimming, defaults and the order of query parameters.
 */
#include "core/brand.h"

#include <gtest/gtest.h>

#include "core/edition.h"
#include "core/official_brand.h"

namespace {
// The standard build's values, spelled out so the tests hold for either edition's build.
core::BrandValues mainValues() {
  return {"tilvar", "Tilvar", "Dravenlab", "Dravenlab", core::kMakerSiteURL, core::kMakerDomain, "en"};
}
core::BrandValues partnerValues() {
  // The code has mixed case and a trailing space, and everything else keeps the main edition's
  // values. The partner edition must therefore clean the code and replace those defaults itself.
  auto v = mainValues();
  v.product_code = "KsTilvar ";
  return v;
}
}  // namespace

TEST(Edition, Limits) {
  // One number goes through three separate rules. Zero and below take the defaults 10, 300 and 30.
  // For 11, the monitor count is capped at 10 while 11 days of logs are kept; for 60, logs stop at
  // 30 days; and 600 seconds passes the 300-second floor unchanged.
  struct Case {
    std::int64_t n, cap, minInterval, retention;
  } cases[] = {
      {-1, 10, 300, 30}, {0, 10, 300, 30}, {1, 1, 300, 1},      {7, 7, 300, 7},      {10, 10, 300, 10},
      {11, 10, 300, 11},                   {60, 10, 300, 30},   {300, 10, 300, 30},  {600, 10, 600, 30},
      {90, 10, 300, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::CapMaxMonitors(c.n), c.cap) << c.n;
    EXPECT_EQ(core::EffectiveMinIntervalSec(c.n), c.minInterval) << c.n;
    EXPECT_EQ(core::EffectiveLogRetentionDays(c.n), c.retention) << c.n;
  }
  EXPECT_STREQ(core::kEditionName, "Free");
  EXPECT_TRUE(core::EditionHasDingTalk());
  EXPECT_FALSE(core::EditionIsPro() || core::EditionHasReports() || core::EditionHasBatchOps() ||
               core::EditionHasProbeAgent() || core::EditionHasShareReport());
}

TEST(Brand, MainEditionValues) {
  core::Brand b(mainValues());
  EXPECT_FALSE(b.IsKsTilvar());
  EXPECT_EQ(b.GetProductCode(), "tilvar");
  EXPECT_EQ(b.GetProductName(), "Tilvar");
  EXPECT_EQ(b.GetProductDisplayName(), "Tilvar");
  EXPECT_EQ(b.GetBrandName(), "Dravenlab");
  EXPECT_EQ(b.GetBrandTeam(), "Dravenlab Team");
  EXPECT_EQ(b.GetBrandURL(), core::kMakerSiteURL);
  // The site address has no trailing slash of its own, so one is put in before the query.
  EXPECT_EQ(b.GetOfficialLinkURL(), std::string(core::kMakerSiteURL) + "/?utm_source=tilvar");
  EXPECT_EQ(b.GetProductDetailURL(), std::string(core::kMakerSiteURL) + "/product-detail?id=tilvar&utm_source=tilvar");
  EXPECT_EQ(b.GetBrandHost(), core::kMakerDomain);
  EXPECT_EQ(b.GetDefaultLocale(), "en");
  EXPECT_EQ(b.GetGeneratorMeta(), std::string("Tilvar (") + core::kMakerDomain + ")");
  EXPECT_EQ(b.GetCopyrightMeta(""), "Tilvar Free v3.49.4 (build 20261118)");
  // A blank edition label falls back to "Free", and a given one is trimmed.
  EXPECT_EQ(b.GetCopyrightMeta("  "), b.GetCopyrightMeta("Free"));
  EXPECT_EQ(b.GetCopyrightMeta(" Pro "), "Tilvar Pro v3.49.4 (build 20261118)");
  EXPECT_EQ(b.IMConfigGuideLabel(), "Setup guide");
  EXPECT_EQ(core::GetReleaseBinaryName(), core::GetProductCode());
}

TEST(Brand, PartnerEditionReplacesMainDefaults) {
  core::Brand b(partnerValues());
  EXPECT_TRUE(b.IsKsTilvar());
  EXPECT_FALSE(b.IsTilvarIntl());
  EXPECT_EQ(b.GetProductCode(), "kstilvar");
  EXPECT_EQ(b.GetProductName(), "凯斯网站监控系统");
  EXPECT_EQ(b.GetProductDisplayName(), "凯斯网站监控系统(kstilvar)");
  EXPECT_EQ(b.GetBrandName(), "Kestro");
  // The partner name stands alone, without the " Team" that the main edition adds.
  EXPECT_EQ(b.GetBrandTeam(), "Kestro");
  EXPECT_EQ(b.GetBrandURL(), core::kPartnerSiteURL);
  EXPECT_EQ(b.GetBrandHost(), core::kPartnerDomain);
  EXPECT_EQ(b.GetDefaultLocale(), "zh-cn");
  EXPECT_EQ(b.IMConfigGuideLabel(), "配置教程");

  // A code that merely begins with "ks" is the main edition.
  auto v = mainValues();
  v.product_code = "ksother";
  core::Brand other(v);
  EXPECT_FALSE(other.IsKsTilvar());
  // An unknown code isn't kept; it is replaced by the main one.
  EXPECT_EQ(other.GetProductCode(), "tilvar");
  EXPECT_EQ(other.IMConfigGuideLabel(), "Setup guide");
}

TEST(Brand, BuildTimeOverrides) {
  auto v = mainValues();
  // Surrounding spaces and trailing slashes are removed from the address. With the host left
  // empty, the host is taken from this cleaned address.
  v.brand_url = " https://brand.example.org// ";
  v.brand_host = "";
  v.brand_team = " Ops ";
  // Blank counts as not set, so the default product name returns.
  v.product_name = "  ";
  core::Brand b(v);
  EXPECT_EQ(b.GetBrandURL(), "https://brand.example.org");
  EXPECT_EQ(b.GetBrandHost(), "brand.example.org");
  EXPECT_EQ(b.GetBrandTeam(), "Ops");
  EXPECT_EQ(b.GetProductName(), "Tilvar");

  // The derived host keeps its port and drops the path, and an address without a scheme still
  // yields one.
  struct HostCase {
    const char* url;
    const char* want;
  } hosts[] = {{"https://brand.example.org:8443/path/x", "brand.example.org:8443"},
               {"http://plain.example", "plain.example"},
               {"brand.example.net/x", "brand.example.net"}};
  for (const auto& c : hosts) {
    auto w = mainValues();
    w.brand_url = c.url;
    w.brand_host = " ";
    EXPECT_EQ(core::Brand(w).GetBrandHost(), c.want) << c.url;
  }
  auto w = mainValues();
  // A host that is set wins over the one in the address.
  w.brand_host = " host.example ";
  EXPECT_EQ(core::Brand(w).GetBrandHost(), "host.example");
}

TEST(Brand, AppendUTMSource) {
  // Parameters come out sorted by name, with an old utm_source replaced, a pair that can't be
  // decoded ("%zz") dropped, spaces written as "+" and the fragment kept last. The source is
  // lowercased. A blank source adds nothing but still cuts trailing slashes, and a blank address
  // stays empty.
  struct Case {
    const char* url;
    const char* source;
    const char* want;
  } cases[] = {
      {"https://example.com", "Tilvar", "https://example.com/?utm_source=tilvar"},
      {"https://example.com/x?utm_source=old&a=1", "new", "https://example.com/x?a=1&utm_source=new"},
      {"https://example.com/x?b=2&a=1#top", "s", "https://example.com/x?a=1&b=2&utm_source=s#top"},
      {"https://example.com/x?a=%zz&b=1", "s", "https://example.com/x?b=1&utm_source=s"},
      {"https://example.com/p?q=a b", "s", "https://example.com/p?q=a+b&utm_source=s"},
      {"example.com/", "s", "example.com/?utm_source=s"},
      {"example.com/?x=1", "s", "example.com/?x=1&utm_source=s"},
      {"https://example.com//", "  ", "https://example.com"},
      {"  ", "s", ""},
      {"noscheme", "a b", "noscheme/?utm_source=a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::AppendUTMSource(c.url, c.source), c.want) << c.url;
}

TEST(OfficialBrand, RecordsCodeAndChoosesHub) {
  core::ResetOfficialBrand();
  EXPECT_EQ(core::RecordedProductCode(), "tilvar");
  core::SetOfficialBrand("", "https://x.example");
  // An empty code leaves the recorded one in place, and an address on another domain still selects
  // the main hub.
  EXPECT_EQ(core::RecordedProductCode(), "tilvar");
  EXPECT_EQ(core::OfficialHubPublicURL(), core::kMakerSiteURL);
  core::SetOfficialBrand(" KsTilvar ", "");
  EXPECT_EQ(core::RecordedProductCode(), "kstilvar");
  EXPECT_TRUE(core::RecordedIsPartner());
  EXPECT_EQ(core::OfficialHubPublicURL(), core::kPartnerSiteURL);

  // A "ks" prefix is enough here, unlike in Brand, where "ksother" is the main edition. An address
  // on the partner's domain also selects the partner hub, even with the main code.
  struct Case {
    const char* code;
    const char* url;
    bool partner;
  } cases[] = {{"ksfoo", "", true},
               {"k", "", false},
               {"tilvar", "https://hub.kestro.cn///", true},
               {"tilvar", "https://other.example", false},
               {"tilvar", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(core::resolveOfficialHubByProduct(c.code, c.url), c.partner ? core::kPartnerSiteURL : core::kMakerSiteURL)
        << c.code << " " << c.url;
  // The recorded code lasts for the life of the process, so it is put back for later tests.
  core::ResetOfficialBrand();
}

TEST(OfficialBrand, HubURLs) {
  core::ResetOfficialBrand();
  std::string base = core::kMakerSiteURL;
  EXPECT_EQ(core::hubVersionAPIURL(), base + "/api/v1/version?current=3.49.4&edition=free&product=tilvar&release=20261118");
  // Leading slashes shrink to one, and a parameter with a blank name or a blank value is left out.
  EXPECT_EQ(core::officialHubAPIURL("//api/v1/notices", {{"limit", "20"}, {"product", "tilvar"}, {"x", "  "}, {" ", "v"}}),
            base + "/api/v1/notices?limit=20&product=tilvar");
  EXPECT_EQ(core::officialHubAPIURL("api/v1/ipgeo", {{"kind", "v 4&"}}), base + "/api/v1/ipgeo?kind=v+4%26");
  // With no parameter left, no question mark is written, and an empty path becomes "/".
  EXPECT_EQ(core::officialHubAPIURL("", {{"a", " "}}), base + "/");
  core::setHubBaseOverride("http://127.0.0.1:9/");
  // The override is used as given, including its trailing slash, which is why the slash appears
  // twice.
  EXPECT_EQ(core::officialHubAPIURL("/x", {}), "http://127.0.0.1:9//x");
  core::ResetOfficialBrand();
}
