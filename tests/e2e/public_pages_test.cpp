// The public pages of an installed site: shipped texts in both languages, overlays, the
// themed 404 for every other spelling of a page's address, and the compliance sections.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/installed_site.h"

namespace {

// Checks the public text pages of a running site against the shipped language files and against
// overlays written under cache/public_pages. Overlays and settings are put in place before the
// server starts, and the second test stops and restarts it to change the compliance settings. Most
// checks look only at the article part of a page, so that the header and footer cannot satisfy
// them by accident.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The shipped title of a page in a locale.
std::string shippedTitle(const std::string& locale, const std::string& stem) {
  // Reading the source tree keeps the expected title in step with edits to the texts. "page.title"
  // is one flat key with a dot in it, not a nested path. A missing file or key throws and fails
  // the test.
  std::ifstream in(std::filesystem::path(TILVAR_SOURCE_DIR) / "site/language" / locale / "public" / (stem + ".json"));
  return nlohmann::json::parse(in)["page.title"].get<std::string>();
}

std::string article(const std::string& page) {
  // Returns the text from the opening tag up to, but without, the closing tag, or "" when either
  // is missing.
  auto b = page.find("<article");
  auto e = page.find("</article>");
  return b == std::string::npos || e == std::string::npos ? "" : page.substr(b, e - b);
}

const std::vector<std::pair<std::string, std::string>> kHTML = {{"Accept", "text/html"}};

TEST(PublicPagesE2E, ShippedPagesInBothLanguagesAndTheThemed404ForOtherSpellings) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  // zh-cn overlay with blank texts: the English page shows instead.
  site->server.writeFile("cache/public_pages/zh-cn/contact.json", R"({"page.body":" ","page.title":""})");
  // Language files are cleaned too.
  site->server.writeFile("cache/public_pages/en/about.json",
                         R"({"page.body":"<p onclick=\"x()\">Hi</p><script>steal()</script>","page.title":"Us"})");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  for (const std::string stem : {"help", "terms", "privacy", "contact", "about"}) {
    for (const std::string locale : {"en", "zh-cn"}) {
      auto r = site->server.get("/" + stem, {{"Accept", "text/html"}, {"Cookie", "wq_locale=" + locale}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << stem << " " << locale;
      // Two of the ten combinations differ from the shipped title: English "about" shows its
      // overlay's "Us", and Chinese "contact", whose overlay is blank, falls back to the English
      // title.
      std::string want = stem == "about" && locale == "en"   ? "Us"
                         : stem == "contact" && locale == "zh-cn" ? shippedTitle("en", stem)
                                                                  : shippedTitle(locale, stem);
      EXPECT_TRUE(contains(article(r->body), "<h1>" + want + "</h1>")) << stem << " " << locale;
      // every page carries the footer links of the five pages
      for (const std::string link : {"/help", "/terms", "/privacy", "/contact", "/about"})
        EXPECT_TRUE(contains(r->body, "href=\"" + link + "\"")) << stem << " lacks " << link;
    }
  }
  auto about = site->server.get("/about");
  // The exact text shows the cleaning: the onclick attribute is gone from the paragraph, and the
  // script element has vanished with its content.
  EXPECT_EQ(article(about->body), "<article class=\"prose\">\n      <h1>Us</h1>\n      <p>Hi</p>\n    ");
  auto head = site->server.request("HEAD", "/terms");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // A change of case, a trailing slash or an added part must each give the 404 itself, not a
  // redirect to the proper page.
  for (const char* path : {"/Help", "/HELP", "/help/", "/faq", "/FAQ", "/help/x", "/about.json"}) {
    auto r = site->server.get(path, kHTML);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_TRUE(contains(r->body, "error-path")) << path << " is not the themed 404";
  }
}

TEST(PublicPagesE2E, ComplianceSectionsFooterLinksAndCookieNotice) {
  TILVAR_INSTALLED_SITE(site, "{}");
  // In a raw string the backslashes stay in the text. They are needed because it is pasted into a
  // JSON string below, where \" stands for a plain quote.
  const std::string own = R"(<p>Policy</p><section id=\"data-rights\"><h2>Hand-written</h2></section>)";
  site->server.writeFile("cache/public_pages/en/privacy.json",
                         std::string(R"({"page.title":"Privacy","page.body":")") + own + "\"}");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // Off: the page's own data-rights section is removed, no footer links, no notice.
  auto off = site->server.get("/privacy");
  ASSERT_TRUE(off);
  EXPECT_FALSE(contains(off->body, "data-rights")) << article(off->body);
  EXPECT_TRUE(contains(article(off->body), "<p>Policy</p>"));
  EXPECT_FALSE(contains(off->body, "cookie-consent"));

  // The settings are written while the server is down, so the new start is what picks them up.
  site->server.stop();
  site->server.writeFile("cache/compliance_settings.json",
                         R"({"enabled":true,"gdpr_link":"X","gdpr_title":"Rights < & more"})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto on = site->server.get("/privacy");
  ASSERT_TRUE(on);
  std::string body = article(on->body);
  EXPECT_FALSE(contains(body, "Hand-written"));
  // The title's "<" and "&" must arrive escaped, and the generated section follows directly on the
  // policy text where the hand-written one stood.
  auto rights = body.find("<p>Policy</p>\n<section id=\"data-rights\"><h2>Rights &lt; &amp; more</h2>");
  auto ccpa = body.find("<section id=\"ccpa\"><h2>California privacy (CCPA)</h2>");
  ASSERT_NE(rights, std::string::npos) << body;
  ASSERT_NE(ccpa, std::string::npos) << body;
  EXPECT_LT(rights, ccpa);
  for (const std::string path : {"/", "/help", "/privacy"}) {
    auto r = site->server.get(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(contains(r->body, "<a href=\"/privacy\">X</a>")) << path;
    // The settings file names no CCPA texts, so the built-in wording is expected here, whereas the
    // GDPR link shows the configured "X".
    EXPECT_TRUE(contains(r->body, "<a href=\"/privacy#ccpa\">California privacy (CCPA)</a>")) << path;
    EXPECT_TRUE(contains(r->body, "id=\"cookie-consent\"")) << path;
    EXPECT_TRUE(contains(r->body, "Cookies &amp; privacy")) << path;
  }
}

}  // namespace
