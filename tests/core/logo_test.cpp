/*
 * Pins down how logo settings from the config are turned into values a page can use. Small
 * functions each clean one value, by trimming, limiting or replacing it with a default or an empty
 * text. EffectiveUserLogo then chooses between the site's logo and the user area's own one, and
 * LoadConfig applies the same rules to a whole file. Most checks are tables of an input and its
 * wanted result, so a new rule usually means a new row.
 */
#include "core/logo.h"

#include <gtest/gtest.h>

#include "config_test_util.h"

struct StrCase {
  std::string in, want;
};

TEST(Logo, Icon) {
  // The last word decides: "a b bxl-github" is accepted, while "bx bxs-heart extra" is refused for
  // its ending. That word needs the prefix bx-, bxs- or bxl- and a name after it, so "bx-" alone
  // fails, as does an underscore. Accepted names come back in lower case.
  for (const auto& c : std::vector<StrCase>{{"bx bx-home", "bx-home"},
                                            {"bx bxs-heart", "bxs-heart"},
                                            {"BXS-Star", "bxs-star"},
                                            {"bx-Home", "bx-home"},
                                            {"fa fa-home", ""},
                                            {"bx bxs-heart extra", ""},
                                            {"a b bxl-github", "bxl-github"},
                                            {"bxx-home", ""},
                                            {"bx-", ""},
                                            {"bx-home_1", ""},
                                            {"  ", ""}})
    EXPECT_EQ(core::NormalizeLogoIcon(c.in), c.want) << c.in;
}

TEST(Logo, Colours) {
  // Three digits are doubled, #abc to #aabbcc, and a missing # is added. Four digits or a colour
  // name give the default colour.
  for (const auto& c : std::vector<StrCase>{{"", "#002fa7"},
                                            {"1A2B3C", "#1a2b3c"},
                                            {"#abc", "#aabbcc"},
                                            {"#abcd", "#002fa7"},
                                            {"blue", "#002fa7"},
                                            {" #FFF ", "#ffffff"}})
    EXPECT_EQ(core::NormalizeLogoIconColor(c.in), c.want) << c.in;
  // Text colour has no default of its own: "Auto" and unusable values both become empty.
  for (const auto& c : std::vector<StrCase>{{"Auto", ""}, {"#FFF", "#ffffff"}, {"blue", ""}, {"", ""}, {"0a0B0c", "#0a0b0c"}})
    EXPECT_EQ(core::NormalizeLogoTextColor(c.in), c.want) << c.in;
  EXPECT_EQ(core::NormalizeLogoIconShape(" Circle "), "circle");
  EXPECT_EQ(core::NormalizeLogoIconShape("round"), "square");
  // Blanks are trimmed but case counts here, so "Image" falls back to text, unlike the shape "
  // Circle " above.
  EXPECT_EQ(core::NormalizeLogoType(" image "), "image");
  EXPECT_EQ(core::NormalizeLogoType("Image"), "text");
}

TEST(Logo, Sizes) {
  struct Case {
    std::int64_t in, want;
  };
  // Zero and negative sizes count as not set and give 28. Others are held between 16 and 48, so 10
  // becomes 16 and 100 becomes 48.
  for (auto c : {Case{0, 28}, Case{-5, 28}, Case{10, 16}, Case{100, 48}, Case{20, 20}, Case{16, 16}, Case{48, 48}})
    EXPECT_EQ(core::NormalizeLogoIconSize(c.in), c.want) << c.in;
  // The same scheme with other numbers: 16 when not set, otherwise from 12 to 36.
  for (auto c : {Case{-1, 16}, Case{0, 16}, Case{8, 12}, Case{40, 36}, Case{24, 24}})
    EXPECT_EQ(core::NormalizeLogoFontSize(c.in), c.want) << c.in;
  // The whole text has to be a number with at most one sign, so "12px" gives the fallback and not
  // 12. No limits apply yet: -3 comes back as it is.
  EXPECT_EQ(core::ParseLogoSizeInt(" 20 ", 5), 20);
  EXPECT_EQ(core::ParseLogoSizeInt("+7", 5), 7);
  EXPECT_EQ(core::ParseLogoSizeInt("-3", 5), -3);
  EXPECT_EQ(core::ParseLogoSizeInt("12px", 5), 5);
  EXPECT_EQ(core::ParseLogoSizeInt("+-3", 5), 5);
  EXPECT_EQ(core::ParseLogoSizeInt("", 5), 5);
}

TEST(Logo, ImageURL) {
  std::string long512 = "https://e.com/" + std::string(512 - 14, 'a');
  // Local files are accepted only as site_logo or user_logo directly in /cache/logo/, with a
  // fitting ending. An address starting with // gets https: in front. Other schemes, a ".." part
  // and inner blanks give an empty result.
  for (const auto& c : std::vector<StrCase>{{"/cache/logo/site_logo.PNG", "/cache/logo/site_logo.PNG"},
                                            {"/cache/logo/user_logo.webp", "/cache/logo/user_logo.webp"},
                                            {"/cache/logo/Site_logo.png", ""},
                                            {"/cache/logo/site_logo.svg", ""},
                                            {"/cache/logo/sub/site_logo.png", ""},
                                            {"/cache/logo/", ""},
                                            {"//cdn.example.com/l.png", "https://cdn.example.com/l.png"},
                                            {"HTTPS://Cdn.Example.com/L.png", "HTTPS://Cdn.Example.com/L.png"},
                                            {" http://x/y.png ", "http://x/y.png"},
                                            {"/static/logo.png", ""},
                                            {"ftp://x/y.png", ""},
                                            {"data:image/png;base64,AAAA", ""},
                                            {"javascript:alert(1)", ""},
                                            {"https://x/../y.png", ""},
                                            {"https://x/a b.png", ""},
                                            {long512, long512},
                                            {long512 + "a", ""}})
    EXPECT_EQ(core::NormalizeLogoImageURL(c.in), c.want) << c.in;
  // This check ignores case in the file name, while NormalizeLogoImageURL above refuses
  // "Site_logo.png".
  EXPECT_TRUE(core::IsSiteLogoURL("/cache/logo/USER_LOGO.png"));
  EXPECT_FALSE(core::IsSiteLogoURL("/cache/logo/x/site_logo.png"));
  EXPECT_FALSE(core::IsSiteLogoURL("/cache/logo/site_logo..png"));
  EXPECT_TRUE(core::IsCachedLogoURL(" /cache/logo/anything"));
}

TEST(Logo, UserLogoConfiguredAndEffective) {
  EXPECT_FALSE(core::UserLogoConfigured(nullptr));
  core::AppConfig a;
  a.logo_type = "text";
  a.logo = "Site";
  a.logo_icon_size = 30;
  EXPECT_FALSE(core::UserLogoConfigured(&a));
  // Nothing is set for the user area yet, so the site's values are used.
  auto e = core::EffectiveUserLogo(&a);
  EXPECT_EQ(e.logo, "Site");
  EXPECT_EQ(e.icon_size, 30);
  // One user field is enough to switch over, and then nothing is mixed in from the site: the logo
  // is empty instead of "Site", and the icon size is 28 instead of 30.
  a.user_logo_font_size = 20;
  EXPECT_TRUE(core::UserLogoConfigured(&a));
  e = core::EffectiveUserLogo(&a);
  EXPECT_EQ(e.type, "text");
  EXPECT_EQ(e.logo, "");
  EXPECT_EQ(e.icon_color, "#002fa7");
  EXPECT_EQ(e.icon_size, 28);
  EXPECT_EQ(e.font_size, 20);
  auto none = core::EffectiveUserLogo(nullptr);
  EXPECT_EQ(none.type, "text");
  EXPECT_EQ(none.icon_shape, "square");
  EXPECT_EQ(none.font_size, 16);
}

using configtest::ConfigTest;

TEST_F(ConfigTest, LoadNormalisesLogoFields) {
  dir.write("config.json", R"({"app":{
      "logo_type":"image","logo":"/static/x.png","logo_icon":"bx bx-Home","logo_icon_size":100,
      "user_logo_font_size":20,"user_logo_type":"image","user_logo":"javascript:x"},
    "ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  auto cfg = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(cfg);
  const auto& a = cfg->app;
  // With its address refused, an image logo would have nothing to show, so the type goes back to
  // text as well.
  EXPECT_EQ(a.logo_type, "text");  // refused image address
  EXPECT_EQ(a.logo, "");
  EXPECT_EQ(a.logo_icon, "bx-home");
  EXPECT_EQ(a.logo_icon_size, 48);
  EXPECT_EQ(a.logo_icon_color, "#002fa7");
  EXPECT_EQ(a.user_logo_type, "text");
  EXPECT_EQ(a.user_logo, "");
  EXPECT_EQ(a.user_logo_font_size, 20);
  EXPECT_EQ(a.user_logo_icon_color, "#002fa7");

  dir.write("config.json", R"({"app":{"logo_type":"text"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  cfg = core::LoadConfig(dir.file("config.json"));
  ASSERT_TRUE(cfg);
  // A logo missing from the file gets a default text, while the refused address above left the
  // field empty.
  EXPECT_EQ(cfg->app.logo, "Tilvar");
  EXPECT_EQ(cfg->app.user_logo_type, "");  // not configured: left alone
  EXPECT_EQ(cfg->app.user_logo_icon_color, "");
}
