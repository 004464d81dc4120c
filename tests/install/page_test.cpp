/*
 * Drives the wizard's page, pack and language endpoints through the in-memory router and checks
 * what comes back. Each test starts from a fresh project directory holding the page template and
 * the en and zh-cn packs, then may add, replace or remove files there before it sends requests.
 * Page answers are examined by cutting the script variables out of the served HTML, so the checks
 * see the values the page's script would get. A test that rewrites a pack after a request has to
 * reset the bundle cache before the next one.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "install/page.h"
#include "wizard_fixture.h"

namespace {

using wizardtest::WizardTest;

class WizardPageTest : public WizardTest {
 protected:
  // The base SetUp runs first because it creates the directory that copySource writes into.
  void SetUp() override {
    WizardTest::SetUp();
    copySource("site/install/index.html", "install/index.html");
    copySource("site/language/en/install.json", "language/en/install.json");
    copySource("site/language/zh-cn/install.json", "language/zh-cn/install.json");
  }
  // The text of "var NAME = <value>;" as the page holds it after filling.
  static std::string placeholder(const std::string& page, const std::string& var) {
    // The trailing " = " is part of the search, so "I18N" does not stop at "var I18N_EN = ".
    auto at = page.find("var " + var + " = ");
    if (at == std::string::npos) return "";
    // Skips "var " (4) and " = " (3) besides the name: for LANG that is 4 + 7 = 11 characters,
    // which lands on the first character of the value.
    at += var.size() + 7;
    // The value ends at a semicolon followed by a line break, so a lone semicolon inside the JSON
    // does not cut it short.
    return page.substr(at, page.find(";\n", at) - at);
  }
};

// Every key the page asks for, read from the page itself.
std::set<std::string> pageKeys(const std::string& page) {
  std::set<std::string> keys;
  // Keys are recognised by the four ways the page uses them. The \b keeps a call such as
  // get("install.x") from counting as t("install.x"). A key holding a digit or a capital does not
  // match, nor does one put together at run time.
  std::regex re(R"re((?:data-i18n="|\bt\("|\btf\("|busy\(btn, false, ")(install\.[a-z_.]+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it) keys.insert((*it)[1]);
  return keys;
}

TEST_F(WizardPageTest, EveryKeyOfThePageIsTranslatedInBothLanguages) {
  auto keys = pageKeys(read("install/index.html"));
  // A floor on the number of keys: if the pattern stopped matching the page, the loops below would
  // check nothing and still pass.
  ASSERT_GT(keys.size(), 40u);
  for (std::string lang : {"en", "zh-cn"}) {
    auto ans = call("GET", "/install?lang=" + lang);
    ASSERT_EQ(ans.status, 200);
    auto pack = platform::json::Parse(placeholder(ans.body, "I18N"));
    ASSERT_TRUE(pack && pack->is_object()) << lang;
    for (const auto& k : keys) {
      // ASSERT rather than EXPECT, so that a missing key ends the test before get<std::string>()
      // is applied to it.
      ASSERT_TRUE(pack->contains(k)) << lang << " lacks " << k;
      EXPECT_FALSE((*pack)[k].get<std::string>().empty()) << lang << " " << k;
    }
    EXPECT_EQ(placeholder(ans.body, "LANG"), "\"" + lang + "\"");
  }
  auto zh = call("GET", "/install?lang=zh-cn");
  // The page carries the chosen pack and the English one side by side; for zh-cn the two must
  // differ.
  EXPECT_NE(placeholder(zh.body, "I18N"), placeholder(zh.body, "I18N_EN"));
  // LANGS keeps its marker comment after filling, while the markers of I18N and LANG are gone, so
  // the marker belongs to the expected text.
  EXPECT_EQ(placeholder(zh.body, "LANGS"),
            "/*__TL_INSTALL_LANGS__*/[{\"code\":\"en\",\"label\":\"English\"},{\"code\":\"zh-cn\",\"label\":\"简体中文\"}]");
}

// "EN-us" is lower-cased and loses its region to match the en pack, and the cookie stores the
// matched code, not the text of the query. It lasts 31536000 seconds, which is 365 days, and
// without HttpOnly the page's script can read it.
TEST_F(WizardPageTest, QueryLanguageSetsTheCookieNormalised) {
  auto ans = call("GET", "/install?lang=EN-us");
  ASSERT_EQ(ans.status, 200);
  EXPECT_EQ(ans.header.get("Content-Type"), "text/html; charset=utf-8");
  auto cookie = ans.header.get("Set-Cookie");
  EXPECT_NE(cookie.find("tl_install_lang=en;"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("Max-Age=31536000"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(placeholder(ans.body, "LANG"), "\"en\"");
}

// Over https (directly or behind a proxy that says so) the cookie is Secure, as every other one.
TEST_F(WizardPageTest, LanguageCookieIsSecureOverHttps) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool secure;
  };
  const Case cases[] = {
      {"http", {}, false},
      {"https at the proxy", {{"X-Forwarded-Proto", "https"}}, true},
      {"http at the proxy", {{"X-Forwarded-Proto", "http"}}, false},
  };
  for (const auto& c : cases) {
    // Both endpoints set the cookie, so each header case is tried on both.
    for (const char* target : {"/install?lang=en", "/api/install/i18n?lang=en"}) {
      SCOPED_TRACE(std::string(c.name) + " " + target);
      auto cookie = call("GET", target, "", c.headers).header.get("Set-Cookie");
      ASSERT_NE(cookie.find("tl_install_lang=en;"), std::string::npos) << cookie;
      EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    }
  }
}

TEST_F(WizardPageTest, UnknownOrHostileLanguagesNeverReachOtherFiles) {
  // This pack lies beside the language folder: "../secret" joined to "language" would lead
  // straight to it, and "leaked" would show up in the page.
  write("secret/install.json", R"({"install.page.title":"leaked"})");
  for (std::string q : {"fr", "..%2Fsecret", "../secret", "%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E"}) {
    auto ans = call("GET", "/install?lang=" + q);
    ASSERT_EQ(ans.status, 200) << q;
    // A language without a pack is not remembered.
    EXPECT_FALSE(ans.header.has("Set-Cookie")) << q;
    EXPECT_EQ(ans.body.find("leaked"), std::string::npos) << q;
    EXPECT_EQ(ans.body.find("</script><script>"), std::string::npos) << q;
    // The first pack (en) stands in.
    EXPECT_NE(placeholder(ans.body, "I18N").find("Set up Tilvar"), std::string::npos) << q;
  }
  auto ans = call("GET", "/install?lang=%3C%2Fscript%3E");
  EXPECT_EQ(placeholder(ans.body, "LANG"), "\"\\u003c/script\\u003e\"");
}

TEST_F(WizardPageTest, FillingIsLiteral) {
  std::string page =
      "a=/*__TL_INSTALL_I18N__*/{};b=/*__TL_INSTALL_I18N_EN__*/{};"
      "c=/*__TL_INSTALL_LANGS__*/[\n1,\n2];d=/*__TL_INSTALL_LANGS__*/[];e=/*__TL_INSTALL_LANG__*/\"\";"
      "f=/*__TL_INSTALL_I18N__*/{};";
  // $1, \1 and $& would be expanded by a regex replacement; the pack has to come out byte for
  // byte.
  std::string pack = R"({"k":"C:\\path \u00e9 $1 \\1 $&"})";
  std::string out = install::fillInstallPage(page, pack, "{}", "[\"x\"]", "\"en\"");
  // Only the first I18N marker is filled, so f keeps its own. Both LANGS arrays are replaced, even
  // the one that spans lines, and their markers stay.
  EXPECT_EQ(out, "a=" + pack +
                     ";b={};c=/*__TL_INSTALL_LANGS__*/[\"x\"];d=/*__TL_INSTALL_LANGS__*/[\"x\"];e=\"en\";"
                     "f=/*__TL_INSTALL_I18N__*/{};");
}

TEST_F(WizardPageTest, PackAndLanguageEndpoints) {
  auto i18n = call("GET", "/api/install/i18n?lang=zh");
  ASSERT_EQ(i18n.status, 200);
  EXPECT_EQ(i18n.header.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(i18n.header.get("Cache-Control"), "public, max-age=300");
  EXPECT_NE(i18n.header.get("Set-Cookie").find("tl_install_lang=zh-cn"), std::string::npos);
  EXPECT_EQ(i18n.json()["lang.label"], "简体中文");

  // HEAD is not served by the GET handler on these two routes.
  EXPECT_EQ(call("HEAD", "/api/install/i18n").status, 405);
  EXPECT_EQ(call("HEAD", "/api/install/languages").status, 405);

  // Only zh-cn names itself; en falls back to its code.
  write("language/en/install.json", R"({"install.page.title":"x"})");
  // The i18n request above may have loaded the packs already; without the reset the rewritten en
  // pack could go unseen.
  install::resetInstallBundleCache();
  auto langs = call("GET", "/api/install/languages", "", {{"Cookie", "tl_install_lang=zh-cn"}});
  ASSERT_EQ(langs.status, 200);
  EXPECT_FALSE(langs.header.has("Set-Cookie"));
  auto j = langs.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["data"]["default"], "zh-cn");
  // Comparing the marshalled text checks the order of entries and fields too.
  EXPECT_EQ(platform::json::Marshal(j["data"]["languages"]),
            R"([{"code":"en","label":"en"},{"code":"zh-cn","label":"简体中文"}])");
}

TEST_F(WizardPageTest, CookieOfARemovedPackIsIgnored) {
  std::filesystem::remove_all(dir->path() / "language/en");
  // The packs left are de and zh-cn, and "de" sorts first.
  write("language/de/install.json", R"({"lang.label":"Deutsch"})");
  // No pack for the default locale "en": the first pack in byte order wins.
  auto ans = call("GET", "/api/install/languages", "", {{"Cookie", "tl_install_lang=en"}});
  EXPECT_EQ(ans.json()["data"]["default"], "de");
}

// Without packs the pack endpoint answers 404, but the page is still served with an empty object
// and an empty list, and the default language reads "zh-cn".
TEST_F(WizardPageTest, NoPacksAtAll) {
  std::filesystem::remove_all(dir->path() / "language");
  EXPECT_EQ(call("GET", "/api/install/i18n").status, 404);
  auto langs = call("GET", "/api/install/languages").json();
  EXPECT_EQ(langs["data"]["default"], "zh-cn");
  EXPECT_TRUE(langs["data"]["languages"].empty());
  auto page = call("GET", "/install");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(placeholder(page.body, "I18N"), "{}");
  EXPECT_EQ(placeholder(page.body, "LANGS"), "/*__TL_INSTALL_LANGS__*/[]");
}

TEST_F(WizardPageTest, MissingPageAndLockedPage) {
  std::filesystem::remove(dir->path() / "install/index.html");
  auto missing = call("GET", "/install");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Install page not found\n");

  // The page is put back, so the 503 below can only come from the lock.
  copySource("site/install/index.html", "install/index.html");
  lock();
  auto locked = call("GET", "/install", "", {{"Cookie", "tl_install_lang=en"}});
  EXPECT_EQ(locked.status, 503);
  EXPECT_NE(locked.body.find("Restart Required"), std::string::npos);
}

}  // namespace
