// Custom pages and the footer navigation, on a project directory of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/public_pages.h"
#include "admin/site_pages.h"
#include "core/i18n.h"
#include "platform/fs/fs.h"
#include "support/temp_dir.h"

namespace {

// A fresh temporary directory serves as the language base for one test, so the cache/ and
// language/ paths written through dir are the ones the admin functions read. The site page state
// is reset before and after, which keeps one test's pages out of the next.
class SitePages : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLanguageBaseDir(dir.path().string());
    // Both packs must be on disk before InitLocales. The en text becomes the help page's footer
    // label in a later test, and zh-cn lets a test save an overlay in a second language.
    dir.write("language/en/common.json", R"({"footer.link_help":"Help center"})");
    dir.write("language/zh-cn/common.json", R"({"k":"v"})");
    ASSERT_TRUE(core::InitLocales());
    admin::resetSitePagesForTest();
  }
  void TearDown() override { admin::resetSitePagesForTest(); }

  // A file that can't be read gives an empty string, so an exact comparison with it fails with a
  // readable message instead of throwing.
  std::string read(const std::string& rel) { return platform::fs::ReadFile((dir.path() / rel).string()).value_or(""); }

  testsupport::TempDir dir{true};
};

TEST_F(SitePages, CreatingAPageStoresItsItemNavItemAndFirstOverlay) {
  // Stem and locale are trimmed or lowercased as needed, and a blank label falls back to the stem:
  // "  FAQ " with label " " gives faq for both.
  ASSERT_TRUE(admin::CreateCustomPublicPage("  FAQ ", " ", "EN"));
  auto list = admin::LoadSitePagesCustom();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Stem, "faq");
  EXPECT_EQ(list[0].Label, "faq");
  // The built-in five take 10 to 50, so the first custom page lands on 60.
  EXPECT_EQ(list[0].Sort, 60);
  // The comparison is byte for byte: two-space indent, keys in the order stem, label, sort, and no
  // newline at the end.
  EXPECT_EQ(read("cache/site_pages_custom.json"),
            "{\n  \"items\": [\n    {\n      \"stem\": \"faq\",\n      \"label\": \"faq\",\n      \"sort\": 60\n    }\n  ]\n}");
  auto nav = admin::LoadSitePagesNav();
  // Five built-in pages plus the new one, which is appended enabled and with its address filled in
  // from the stem.
  ASSERT_EQ(nav.size(), 6u);
  EXPECT_EQ(nav.back().Stem, "faq");
  EXPECT_TRUE(nav.back().Enabled);
  EXPECT_EQ(nav.back().URL, "/faq");
  // Creation also writes a starting overlay: the title is the label, here the stem, and the body
  // is an empty paragraph.
  auto content = admin::EffectivePublicPageContent("en", "faq");
  EXPECT_EQ(content["page.title"], "faq");
  EXPECT_EQ(content["page.body"], "<p></p>");
  EXPECT_TRUE(admin::IsCustomPublicPageStem(" Faq"));
  EXPECT_EQ(admin::AllEditablePublicPageStems(),
            (std::vector<std::string>{"help", "terms", "privacy", "contact", "about", "faq"}));

  ASSERT_TRUE(admin::CreateCustomPublicPage("pricing", "Prices", "xx"));  // unknown locale: the default one
  // The next sort is ten above the highest: 60 + 10 = 70.
  EXPECT_EQ(admin::LoadSitePagesCustom().back().Sort, 70);
  EXPECT_EQ(admin::EffectivePublicPageContent("en", "pricing")["page.title"], "Prices");
}

TEST_F(SitePages, CreationRefusals) {
  // A seeded sort of 200 shows that the highest sort decides, not the number of pages: the next
  // page gets 210. The seeded page also counts toward the page limit reached below.
  dir.write("cache/site_pages_custom.json", R"({"items":[{"stem":"top","label":"","sort":200}]})");
  ASSERT_TRUE(admin::CreateCustomPublicPage("next", "", "en"));
  EXPECT_EQ(admin::LoadSitePagesCustom().back().Sort, 210);
  struct Case {
    std::string stem;
    std::string label;
    const char* err;
  };
  // The exact message shows which check answers. "about" is reported as reserved rather than
  // existing, "API" is lowercased before the reserved check, and "sitemap.xml" fails on its dot. A
  // single letter is refused although it is lowercase, so a stem needs at least two characters.
  const Case cases[] = {
      {"next", "", "page stem already exists"},
      {"about", "", "page stem is reserved"},
      {"API", "", "page stem is reserved"},
      {"admin", "", "page stem is reserved"},
      {"sitemap.xml", "", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"a", "", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"1ab", "", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {std::string(33, 'a'), "", "page stem too long"},
      {"  ", "", "page stem is required"},
      {"long-label", std::string(65, 'l'), "label too long"},
  };
  for (const auto& c : cases) {
    auto r = admin::CreateCustomPublicPage(c.stem, c.label, "en");
    ASSERT_FALSE(r) << c.stem;
    EXPECT_EQ(r.error().message, c.err) << c.stem;
  }
  // The pages top and next are already there; page2 to page19 add 18 and bring the total to 20, so
  // the following creation must fail and leave the list as it was.
  for (int i = 2; i < 20; ++i) ASSERT_TRUE(admin::CreateCustomPublicPage("page" + std::to_string(i), "", "en"));
  EXPECT_EQ(admin::CreateCustomPublicPage("twentyfirst", "", "en").error().message, "custom page limit reached");
  EXPECT_EQ(admin::LoadSitePagesCustom().size(), 20u);
}

TEST_F(SitePages, DeletingAPageRemovesItsItemsAndItsOverlayInEveryLanguage) {
  ASSERT_TRUE(admin::CreateCustomPublicPage("faq", "FAQ", "en"));
  // Creation wrote the overlay for en alone, so this one gives the deletion a second language to
  // clear.
  ASSERT_TRUE(admin::SavePublicPageOverlay("zh-cn", "faq", {{"page.title", "常见问题"}}));
  // A page text under language/ belongs to the installation, not to the overlays under cache/, and
  // has to survive the deletion.
  dir.write("language/en/public/faq.json", R"({"page.title":"shipped"})");
  ASSERT_TRUE(admin::DeleteCustomPublicPage(" FAQ"));
  EXPECT_FALSE(admin::IsCustomPublicPageStem("faq"));
  // Removing the last page leaves a file with an empty list, not a deleted file.
  EXPECT_EQ(read("cache/site_pages_custom.json"), "{\n  \"items\": []\n}");
  EXPECT_EQ(read("cache/site_pages_nav.json").find("faq"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache/public_pages/en/faq.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache/public_pages/zh-cn/faq.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "language/en/public/faq.json"));
  for (const auto& l : admin::ResolveFooterNavLinks()) EXPECT_NE(l.Stem, "faq");
  // A page already deleted and a built-in page get the same refusal, so built-in pages can't be
  // removed this way.
  EXPECT_EQ(admin::DeleteCustomPublicPage("faq").error().message, "not a custom page");
  EXPECT_EQ(admin::DeleteCustomPublicPage("help").error().message, "not a custom page");
}

TEST_F(SitePages, BadItemsInTheFilesAreDroppedOrMakeTheDefaultsServe) {
  dir.write("cache/site_pages_custom.json",
            "\xEF\xBB\xBF" R"({"items":[{"stem":"Dup","label":"first","sort":90},{"stem":"dup","label":"second"},
              {"stem":"../x"},{"stem":"long","label":")" + std::string(70, 'l') + R"(","sort":80}]})");
  auto list = admin::LoadSitePagesCustom();
  // Four items become two: the byte order mark is skipped, "Dup" is lowercased and wins over the
  // later "dup", "../x" is dropped as a stem, and the label of 70 letters is cut to 64 instead of
  // losing its page.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Stem, "long");  // sort 80 before 90
  EXPECT_EQ(list[0].Label, std::string(64, 'l'));
  EXPECT_EQ(list[1].Label, "first");

  // One bad item spoils the nav file: every page enabled, sorts 10, 20, ...
  dir.write("cache/site_pages_nav.json",
            R"J({"items":[{"stem":"help","enabled":false,"label":"","url":"","sort":5},
                          {"stem":"terms","enabled":true,"label":"","url":"javascript:alert(1)","sort":1}]})J");
  auto nav = admin::LoadSitePagesNav();
  // Five built-in and two custom pages give sorts 10 to 70. The valid help item in the same file
  // is set aside too: its enabled=false and sort 5 don't show.
  ASSERT_EQ(nav.size(), 7u);
  for (std::size_t i = 0; i < nav.size(); ++i) {
    EXPECT_TRUE(nav[i].Enabled) << nav[i].Stem;
    EXPECT_EQ(nav[i].Sort, static_cast<int64_t>(i + 1) * 10) << nav[i].Stem;
  }
  auto links = admin::ResolveFooterNavLinks();
  ASSERT_FALSE(links.empty());
  // With no label saved, the link text comes from the language pack.
  EXPECT_EQ(links[0].Label, "Help center");
  // Index 5 is the first place after the five built-in pages, taken by the custom page with the
  // lower sort.
  EXPECT_EQ(links[5].Label, std::string(64, 'l'));
}

TEST_F(SitePages, NavSavesCheckEveryAddress) {
  struct Case {
    const char* url;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"//evil.example", "url must start with / or http(s)://"},
      {"/\\evil.example", "url must start with / or http(s)://"},
      {"ftp://e.test/", "url must start with / or http(s)://"},
      {"help", "url must start with / or http(s)://"},
      {"/a/../b", "url path traversal denied"},
      {"/a b", "invalid url characters"},
      {"/a\"b", "invalid url characters"},
      {"https://", "invalid external url"},
      {"JavaScript:alert(1)", "unsafe url scheme"},
      {" data:text/html,x", "unsafe url scheme"},
      {"HTTPS://Docs.Example/x?y=1", nullptr},
      {"/help#top", nullptr},
  };
  for (const auto& c : cases) {
    auto r = admin::SaveSitePagesNav({admin::SitePageNavItem{"help", true, "", c.url, 0}});
    if (c.err) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, c.err) << c.url;
    } else {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message;
    }
  }
  // The last save holds; help keeps its place, other items take defaults; labels over 64 refused.
  auto nav = admin::LoadSitePagesNav();
  EXPECT_EQ(nav[0].URL, "/help#top");
  // The item was sent with sort 0, which is replaced by the default place of the first page, 10.
  EXPECT_EQ(nav[0].Sort, 10);
  EXPECT_EQ(admin::SaveSitePagesNav({{"about", true, std::string(65, 'x'), "", 1}}).error().message, "label too long");

  // Equal sorts by stem; a disabled item gives no link; an external link is marked.
  ASSERT_TRUE(admin::SaveSitePagesNav({{"terms", true, "T", "HTTPS://e.test/t", 7},
                                       {"about", true, "", "", 7},
                                       {"help", false, "", "", 1},
                                       {"unknown", true, "", "", 1}}));
  auto links = admin::ResolveFooterNavLinks();
  // Five built-in pages less the disabled help leave four; the item with an unknown stem adds
  // nothing. About and terms share sort 7, so the stem puts about first, and the pages left out of
  // the save follow at their default places.
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].Stem, "about");
  EXPECT_EQ(links[1].Stem, "terms");
  EXPECT_TRUE(links[1].External);
  EXPECT_EQ(links[2].Stem, "privacy");
  EXPECT_EQ(links[2].URL, "/privacy");
  EXPECT_FALSE(links[2].External);
}

}  // namespace
