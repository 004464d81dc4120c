/*
 * Checks the masking of names, emails, addresses and URLs, and the HTML that pairs a masked value
 * with the full one. Most tests run a table of inputs and wanted results, where values that do not
 * fit the expected form fall back to the plain text mask. The HTML test also needs the language
 * packs and a bound request, since the hover hint is translated.
 */
#include "core/privacy.h"

#include <gtest/gtest.h>

#include "core/i18n.h"

struct MaskCase {
  std::string in, want;
};

TEST(Privacy, MaskText) {
  // Lengths count characters, not bytes. One gives a star, two keep the first, three or four keep
  // first and last, and five or more keep two and the last. The literal with \xff is split because
  // the hex escape would otherwise swallow "bcd"; the bad byte counts as one character and comes
  // out as U+FFFD.
  for (const auto& c : std::vector<MaskCase>{{"a", "*"},
                                             {"ab", "a***"},
                                             {"abc", "a***c"},
                                             {"abcd", "a***d"},
                                             {"abcdef", "ab***f"},
                                             {"张三", "张***"},
                                             {"  ", ""},
                                             {" abcde ", "ab***e"},
                                             {"a\xff" "bcd", "a\xEF\xBF\xBD***d"}})
    EXPECT_EQ(core::MaskText(c.in), c.want) << c.in;
  EXPECT_EQ(core::MaskUsername("abcdef"), "ab***f");
}

TEST(Privacy, MaskEmail) {
  // The last @ separates the parts, so "a@b@mail..." has the local part "a@b". With no @, or
  // nothing on one side of it, the whole string gets the text mask: "abcd@" has five characters
  // and becomes "ab***@".
  for (const auto& c : std::vector<MaskCase>{{"abcde@example.com", "ab***@ex***.com"},
                                             {"ab@x.io", "a***@*.io"},
                                             {"someone", "so***e"},
                                             {"@example.com", "@e***m"},
                                             {"abcd@", "ab***@"},
                                             {"a@b@mail.example.co.uk", "a@***@ma***.uk"},
                                             {"x@localhost", "*@l***"}})
    EXPECT_EQ(core::MaskEmail(c.in), c.want) << c.in;
  EXPECT_EQ(core::maskEmailDomain("mail.example.co.uk"), "ma***.uk");
  EXPECT_EQ(core::maskEmailDomain(" "), "***");
}

TEST(Privacy, MaskIP) {
  // "1.2.3" is no address, so it is masked as five characters of text.
  for (const auto& c : std::vector<MaskCase>{{"203.0.113.7", "203.***.***.7"},
                                             {"2001:db8::1", "2001:db8:****"},
                                             {"::1", "::****"},
                                             {"::ffff:192.0.2.1", "::ffff:192.***.***.1"},
                                             {"1.2.3", "1.***3"},
                                             {"", ""}})
    EXPECT_EQ(core::MaskIP(c.in), c.want) << c.in;
}

TEST(Privacy, MaskDisplayURL) {
  for (const auto& c : std::vector<MaskCase>{
           {"https://status.example.com/health?x=1", "https://st***.ex***.com/***"},
           {"HTTPS://Status.Example.com", "https://St***.Ex***.com"},
           {"https://example.com/", "https://ex***.com"},
           {"http://192.168.1.1:8080/x", "http://192.***.***.1:8080/***"},
           {"http://[2001:db8::1]:8443/", "http://[***]:8443"},
           {"https://example.com?q=1", "https://ex***.com/***"},
           {"example.com/path", "ex***.com/***"},
           {"localhost:3000", "lo***:3000"},
           {"https:///only-path", "ht***h"},
           {"  ", ""}})
    EXPECT_EQ(core::MaskDisplayURL(c.in), c.want) << c.in;
  EXPECT_EQ(core::maskURLHost("[::1]"), "[***]");
  // Ranges are not checked: four groups of digits are enough to be masked as an IPv4 address.
  EXPECT_EQ(core::maskURLHost("999.1.1.1"), "999.***.***.1");
  EXPECT_FALSE(core::netParseIPLite("1.2.3.x"));
  EXPECT_FALSE(core::netParseIPLite("1..3.4"));
}

TEST(Privacy, PrivacyHTML) {
  // The shipped packs: the hover hint is in the request's language.
  core::SetLanguageBaseDir(std::string(TILVAR_SOURCE_DIR) + "/site");
  ASSERT_TRUE(core::InitLocales());
  auto zh = platform::http::Request::make("GET", "/");
  core::ContextWithLocale(zh, "zh-cn");
  {
    // PrivacyHTML takes no request, so the locale comes from the bound one. The block ends this
    // guard before the English request is bound.
    core::RequestBinding bind(&zh);
    EXPECT_EQ(core::PrivacyHTML("email", "  "), "");
    EXPECT_EQ(core::PrivacyHTML(" Email ", "abcde@example.com"),
              "<span class=\"tl-privacy tl-privacy--email\" data-privacy-kind=\"email\" tabindex=\"0\" "
              "title=\"悬停显示完整\"><span class=\"tl-privacy__mask\">ab***@ex***.com</span>"
              "<span class=\"tl-privacy__full\">abcde@example.com</span></span>");
  }
  auto en = platform::http::Request::make("GET", "/");
  core::ContextWithLocale(en, "en");
  {
    core::RequestBinding bind(&en);
    EXPECT_NE(core::PrivacyHTML("url", "https://example.com/").find("title=\"Hover to show in full\""),
              std::string::npos);
  }
  std::string h = core::PrivacyHTML("phone", "<b>&\"x'");
  EXPECT_NE(h.find("tl-privacy--phone"), std::string::npos);
  // Masking comes before escaping. The seven characters give "<b***'", which is then escaped; the
  // other order could cut an entity in half.
  EXPECT_NE(h.find("<span class=\"tl-privacy__mask\">&lt;b***&#39;</span>"), std::string::npos) << h;
  EXPECT_NE(h.find("<span class=\"tl-privacy__full\">&lt;b&gt;&amp;&#34;x&#39;</span>"), std::string::npos) << h;
  EXPECT_NE(core::PrivacyHTML("", "abc").find("tl-privacy--text"), std::string::npos);
  // A quote in the kind must not close the class attribute.
  std::string evil = core::PrivacyHTML("x\" onmouseover=\"y", "v");
  EXPECT_EQ(evil.find("\" onmouseover"), std::string::npos) << evil;
}
