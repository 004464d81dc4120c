// Public page content (language files and overlays) and the compliance settings, on a
// project directory of their own (the working directory while a test runs).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "admin/compliance.h"
#include "admin/public_pages.h"
#include "core/i18n.h"
#include "platform/fs/fs.h"
#include "support/temp_dir.h"

namespace {

using admin::PageContent;

// gtest builds a new fixture object for each TEST_F, so no language file, overlay or settings file
// carries over from one test to the next.
class SiteContent : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLanguageBaseDir(dir.path().string());
    dir.write("language/en/common.json", R"({"k":"v"})");
    dir.write("language/zh-cn/common.json", R"({"k":"v"})");
    admin::resetComplianceForTest();
  }
  // The last test ends with resetComplianceForTest(true); this reset goes back to the default
  // argument so that state does not reach a later test in the same process.
  void TearDown() override { admin::resetComplianceForTest(); }

  std::string read(const std::string& rel) { return platform::fs::ReadFile((dir.path() / rel).string()).value_or(""); }

  testsupport::TempDir dir{true};
};

TEST_F(SiteContent, OverlayReplacesTheLanguageFileAndBlankTextsFallBackToTheFallbackLocale) {
  dir.write("language/en/public/help.json", R"({"page.title":"Help","page.body":"<p>en body</p>","extra":"x"})");
  dir.write("language/zh-cn/public/help.json", R"({"page.title":"帮助","page.body":"<p>zh body</p>"})");
  auto zh = admin::EffectivePublicPageContent("zh-cn", "help");
  EXPECT_EQ(zh["page.title"], "帮助");
  EXPECT_EQ(admin::EffectivePublicPageContent("en", " help ")["extra"], "x");

  // A blank overlay hides the zh-cn texts: the fallback locale's language file and overlay show.
  ASSERT_TRUE(admin::SavePublicPageOverlay("zh-cn", "help", {{"page.title", " "}, {"page.body", ""}}));
  ASSERT_TRUE(admin::SavePublicPageOverlay("en", "help", {{"page.title", "Help (edited)"}}));
  // Both zh-cn texts are blank, one of them a single space, so the result is built from en: the
  // title goes from Help to Help (edited). The en save named no page.body, which still counts as a
  // blank body.
  auto fb = admin::EffectivePublicPageContent("zh-cn", "help");
  EXPECT_EQ(fb["page.title"], "Help (edited)");
  EXPECT_EQ(fb["page.body"], "");  // the en overlay's blank body replaces the file's

  // A title alone stops the fall-back.
  ASSERT_TRUE(admin::SavePublicPageOverlay("zh-cn", "help", {{"page.title", "只有标题"}}));
  auto own = admin::EffectivePublicPageContent("zh-cn", "help");
  EXPECT_EQ(own["page.title"], "只有标题");
  EXPECT_EQ(own["page.body"], "");

  // Removing brings the language file back; removing again is no error.
  ASSERT_TRUE(admin::DeletePublicPageOverlay("zh-cn", "help"));
  EXPECT_FALSE(admin::PublicPageOverlayConfigured("zh-cn", "help"));
  EXPECT_TRUE(admin::DeletePublicPageOverlay("zh-cn", "help"));
  EXPECT_EQ(admin::EffectivePublicPageContent("zh-cn", "help")["page.title"], "帮助");

  // Not a page: an empty map, and nothing to save.
  EXPECT_TRUE(admin::EffectivePublicPageContent("en", "faq").empty());
  EXPECT_EQ(admin::SavePublicPageOverlay("en", "../x", {}).error().message, "invalid public page stem");
  EXPECT_EQ(admin::DeletePublicPageOverlay("en", "Help").error().message, "invalid public page stem");
}

TEST_F(SiteContent, UnusableLanguageFilesCountAsEmpty) {
  struct Case {
    const char* name;
    std::string content;
  };
  // One wrong value discards the whole file: in the last case the valid title is lost along with
  // the numeric body. The byte-order mark is three bytes in front of otherwise valid JSON.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"page.title\":\"T\",\"page.body\":\"B\"}"},
      {"not JSON", "{\"page.title\":"},
      {"null", "null"},
      {"a value that is no string", R"({"page.title":"T","page.body":1})"},
  };
  for (const auto& c : cases) {
    dir.write("language/zh-cn/public/terms.json", c.content);
    EXPECT_TRUE(admin::loadPublicPageLanguageFile("zh-cn", "terms").empty()) << c.name;
  }
  // The fallback locale has no file either: the stem is all that is left.
  auto m = admin::EffectivePublicPageContent("zh-cn", "terms");
  // The page keeps its two keys even with no usable file, unlike an unknown stem such as faq,
  // whose map is empty.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["page.title"], "");
  // An overlay may start with a byte-order mark.
  dir.write("cache/public_pages/zh-cn/terms.json", "\xEF\xBB\xBF{\"page.title\":\"条款\"}");
  EXPECT_EQ(admin::EffectivePublicPageContent("zh-cn", "terms")["page.title"], "条款");
}

TEST_F(SiteContent, OverlaySavesAreCheckedAndWrittenInTheirFileFormat) {
  struct Case {
    const char* locale;
    std::string title;
    std::string body;
    const char* err;  // nullptr: saved
  };
  // The first case breaks both limits and gets the title's error, so the title is checked first.
  // In the third, the title is 120 characters but 122 bytes, since its first character takes three
  // in UTF-8: the limit counts characters. Its body is 32017 bytes as sent and passes because the
  // 17 bytes of the empty script are removed before the length is measured.
  const Case cases[] = {
      {"en", std::string(121, 't'), std::string(40000, 'b'), "title too long"},
      {"en", std::string(120, 't'), std::string(32001, 'b'), "body too long"},
      {"en", "标" + std::string(119, 't'), "<script></script>" + std::string(32000, 'b'), nullptr},
      {"fr", "t", "b", "invalid language folder"},
      {"../en", "t", "b", "invalid language folder"},
  };
  for (const auto& c : cases) {
    // The accepted case leaves a cache directory behind; without this removal the check that a
    // refused save creates none would fail for the cases after it.
    std::filesystem::remove_all(dir.path() / "cache");
    auto r = admin::SavePublicPageOverlay(c.locale, "about", {{"page.title", c.title}, {"page.body", c.body}});
    if (c.err) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().message, c.err);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache")) << c.err;
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
  // One save shows the whole clean-up: EN becomes the folder en, the title loses its outer spaces
  // but keeps its tag as text, the body loses the onclick attribute, and the unknown key is
  // dropped.
  ASSERT_TRUE(admin::SavePublicPageOverlay("EN", "about",
                                           {{"page.title", " A <b> & \"B\" "}, {"page.body", "<p onclick=x>hi</p>"},
                                            {"other", "dropped"}}));
  EXPECT_EQ(read("cache/public_pages/en/about.json"),
            "{\n  \"page.body\": \"\\u003cp\\u003ehi\\u003c/p\\u003e\",\n"
            "  \"page.title\": \"A \\u003cb\\u003e \\u0026 \\\"B\\\"\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "cache/public_pages/en/about.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path() / "cache/public_pages/en").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SiteContent, ComplianceSavesAreValidatedAndNothingChangesOnFailure) {
  const std::string long961(961, 'c');
  struct Case {
    const char* name;
    admin::ComplianceSettings s;
    const char* err;
  };
  auto with = [](auto fn) {
    admin::ComplianceSettings s;
    s.Enabled = true;
    fn(s);
    return s;
  };
  // A body that is empty only after cleaning is an error, while a field left blank takes its
  // default, as the save further down shows. The CCPA body holds 32768 letters, and the seven
  // bytes of its paragraph tags put it over the limit, so tags count.
  const Case cases[] = {
      {"a body of only an empty script", with([](auto& s) { s.GDPRBody = "<script></script>"; }), "正文不能为空"},
      {"a cookie body of 961 characters", with([&](auto& s) { s.CookieBody = long961; }), "内容过长"},
      {"a GDPR link of 81 characters", with([](auto& s) { s.GDPRLink = std::string(81, 'l'); }), "内容过长"},
      {"a CCPA body over 32768 bytes", with([](auto& s) { s.CCPABody = "<p>" + std::string(32768, 'x') + "</p>"; }),
       "正文过长"},
  };
  for (const auto& c : cases) {
    auto r = admin::SaveComplianceSettings(c.s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.err) << c.name;
    // Every refused record had Enabled set, so finding no file and a loaded Enabled of false shows
    // that neither the disk nor the record in use took it.
    EXPECT_FALSE(std::filesystem::exists(admin::complianceSettingsPath())) << c.name;
    EXPECT_FALSE(admin::LoadComplianceSettings().Enabled) << c.name;
  }
  // 960 characters, everything else blank: the defaults are stored and the record goes live.
  auto ok = with([](auto& s) { s.CookieBody = std::string(960, 'c'); });
  ASSERT_TRUE(admin::SaveComplianceSettings(ok));
  auto loaded = admin::LoadComplianceSettings();
  EXPECT_TRUE(loaded.Enabled);
  EXPECT_EQ(loaded.GDPRTitle, "Your rights (GDPR)");
  std::string file = read("cache/compliance_settings.json");
  EXPECT_TRUE(file.starts_with("{\n  \"enabled\": true,\n  \"gdpr_link\": \"Data rights \\u0026 GDPR\",")) << file;
  EXPECT_EQ(file.back(), '}');
  // No reset stands between the save and this call: a save has to reach the public view at once.
  EXPECT_TRUE(admin::CompliancePublicViewForTemplate().ShowCookieConsent);
}

TEST_F(SiteContent, PrivacyBodyLosesItsOwnSectionsAndGetsTheEnabledOnes) {
  // The first section must be found by its id despite the upper-case tag name, single quotes,
  // another attribute before the id and a line break inside; the second is written plainly.
  const std::string body =
      "<p>Ours</p><SECTION class='x' id='data-rights'>\n<h2>old</h2></section><section id=\"ccpa\">c</section>";
  // Off (no file): only the stripping.
  EXPECT_EQ(admin::ApplyComplianceToPrivacyBody(body), "<p>Ours</p>");
  EXPECT_FALSE(admin::CompliancePublicViewForTemplate().ShowComplianceFooter);

  dir.write("cache/compliance_settings.json",
            R"({"enabled":true,"gdpr_link":"X","gdpr_title":"A < B & 'C'","unknown":1})");
  // The calls above already ran without a file. The reset makes the next read take the one just
  // written past the save function.
  admin::resetComplianceForTest();
  auto view = admin::CompliancePublicViewForTemplate();
  EXPECT_TRUE(view.ShowComplianceFooter);
  EXPECT_EQ(view.GDPRLink, "X");
  EXPECT_EQ(view.CCPALink, "California privacy (CCPA)");
  std::string out = admin::ApplyComplianceToPrivacyBody(body);
  // The old sections are gone, a line break joins the new ones to the remaining text, and the
  // title is escaped, with the apostrophe as a numeric entity. An empty body, checked next, gets
  // no leading line break.
  EXPECT_EQ(out,
            "<p>Ours</p>\n<section id=\"data-rights\"><h2>A &lt; B &amp; &#39;C&#39;</h2><p>You may access or update "
            "your profile data. Contact the site operator to request account deletion where applicable law "
            "allows.</p></section><section id=\"ccpa\"><h2>California privacy (CCPA)</h2><p>We do not sell personal "
            "information. California residents may contact us to exercise applicable rights.</p></section>");
  EXPECT_TRUE(admin::ApplyComplianceToPrivacyBody("").starts_with("<section id=\"data-rights\">"));

  // The partner edition reads no file, shows nothing and refuses to save.
  admin::resetComplianceForTest(true);
  // The enabled file is still on disk, so the hidden footer comes from the edition alone. Old
  // sections are stripped from the body all the same.
  EXPECT_FALSE(admin::CompliancePublicViewForTemplate().ShowComplianceFooter);
  EXPECT_EQ(admin::ApplyComplianceToPrivacyBody(body), "<p>Ours</p>");
  EXPECT_EQ(admin::SaveComplianceSettings(admin::ComplianceSettings{}).error().message,
            "intl compliance is not available on this edition");
}

}  // namespace
