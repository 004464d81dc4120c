// Language packs, locale codes and resolution, translation and the flag route.
#include "core/i18n.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "support/temp_dir.h"

namespace {

// Each test gets its own temporary language folder and config file. Packs are read into memory by
// InitLocales, so a file written after that call is on disk but not loaded, a difference that
// several tests below depend on.
class I18nTest : public testing::Test {
 protected:
  void SetUp() override {
    // The config state belongs to the whole process. It is cleared before and after each test, or
    // the default language chosen by one test would decide the locale in the next.
    core::ResetConfigState();
    core::SetLanguageBaseDir(dir.path().string());
    writeConfig(true, "en");
  }
  void TearDown() override {
    core::UnbindRequest();
    core::ResetConfigState();
  }
  // def goes into the JSON unescaped, so it must be a plain code without quotes or backslashes. A
  // failed ASSERT here leaves only this helper: the test is marked as failed, but a body that
  // called it runs on.
  void writeConfig(bool enableSwitch, const std::string& def) {
    dir.write("config.json", std::string(R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"language":{"default":")") +
                                 def + R"(","enable_switch":)" + (enableSwitch ? "true" : "false") + "}}");
    ASSERT_TRUE(core::LoadConfig((dir.path() / "config.json").string()));
  }
  // The two packs overlap on purpose. In en, three files define "shared", which shows the merge
  // order; zh-cn has an empty empty_zh and no about_title, which shows the fallback. The packs are
  // loaded at the end, so a test that adds translations later has to call InitLocales again to use
  // them.
  void standardPacks() {
    dir.write("language/en/common.json", R"({"hello":"Hello","shared":"common","empty_zh":"fallback text","lang.pack.label":"English","count":"%d monitors"})");
    dir.write("language/en/public/about.json", R"({"shared":"about page","about_title":"About us"})");
    dir.write("language/en/zz.json", R"({"shared":"zz wins"})");
    dir.write("language/en/en.svg", "<svg/>");
    dir.write("language/zh-cn/common.json", R"({"hello":"你好","empty_zh":"","lang.pack.label":"简体中文","count":"%d 个监控"})");
    dir.write("language/zh-cn/cn.svg", "<svg>cn</svg>");
    ASSERT_TRUE(core::InitLocales());
  }
  // A given locale is stored on the request itself, without going through query or cookie. Left
  // empty, the request carries none, which the resolution tests need. Nothing is bound to the
  // thread here; that is up to the caller.
  platform::http::Request request(const std::string& target, const std::string& locale = "") {
    auto r = platform::http::Request::make("GET", target);
    if (!locale.empty()) core::ContextWithLocale(r, locale);
    return r;
  }
  testsupport::TempDir dir;
};

}  // namespace

TEST_F(I18nTest, LaterFilesOverrideCommonAndPageNamesResolve) {
  standardPacks();
  // common.json first, then the others in path order: zz.json is last.
  EXPECT_EQ(core::TL("en", "shared"), "zz wins");
  EXPECT_EQ(core::TL("en", "hello"), "Hello");
  auto r = request("/", "en");
  // Tp takes no locale argument and finds it through the request bound to this thread. The binding
  // is declared after r, so it ends before the request it points to.
  core::RequestBinding bind(&r);
  // Slash, underscore, a .json ending and outer blanks all lead to the same page catalog. Its own
  // value comes back, not the merged "zz wins".
  for (const char* name : {"public/about", "public_about", "public/about.json", " public/about "})
    EXPECT_EQ(core::Tp(name, "shared"), "about page") << name;
  // Without a page catalog of that name, the lookup goes on in the merged catalog of the locale,
  // where zz.json had the last word.
  EXPECT_EQ(core::Tp("nope", "shared"), "zz wins");
  EXPECT_EQ(core::Tp("", "hello"), "Hello");
}

TEST_F(I18nTest, MissingAndEmptyTextsFallBack) {
  standardPacks();
  EXPECT_EQ(core::TL("zh-cn", "hello"), "你好");
  EXPECT_EQ(core::TL("zh-cn", "empty_zh"), "fallback text");  // empty counts as missing
  // Only the en pack has about_title, so zh-cn borrows it. A key found in neither pack comes back
  // as itself, which keeps a gap visible on the page.
  EXPECT_EQ(core::TL("zh-cn", "about_title"), "About us");
  EXPECT_EQ(core::TL("zh-cn", "no.such.key"), "no.such.key");
  EXPECT_EQ(core::TL("en", "no.such.key"), "no.such.key");
  EXPECT_EQ(core::TL("fr", "hello"), "Hello");  // unknown code: current locale (site default)
  // Page catalogs fall back to the fallback locale's page file, then to T.
  auto r = request("/", "zh-cn");
  core::RequestBinding bind(&r);
  // zh-cn has no public/about.json. The title is therefore found in the en page file, while
  // "hello" is in no page file and comes from the merged zh-cn catalog.
  EXPECT_EQ(core::Tp("public/about", "about_title"), "About us");
  EXPECT_EQ(core::Tp("public/about", "hello"), "你好");
}

TEST_F(I18nTest, FormattingUsesGoVerbsWithoutTrustingThePackText) {
  standardPacks();
  // Only en gets this file while the request below is zh-cn, so "bad" and "q" reach the formatter
  // through the fallback.
  dir.write("language/en/fmt.json", R"({"bad":"%s %s %d %n %x","q":"%q"})");
  ASSERT_TRUE(core::InitLocales());
  auto r = request("/", "zh-cn");
  core::RequestBinding bind(&r);
  EXPECT_EQ(core::Tf("count", 3), "3 个监控");
  // A verb without an argument leaves a marker in the text, and the rest of the sentence is still
  // printed.
  EXPECT_EQ(core::Tf("count"), "%!d(MISSING) 个监控");
  // The one argument is used up by the first %s. The %n must come out as a marker like the others;
  // C printf would take it as an order to write through a pointer.
  EXPECT_EQ(core::Tf("bad", "a"), "a %!s(MISSING) %!d(MISSING) %!n(MISSING) %!x(MISSING)");
  // "x" meets %d, so the marker shows its type and value. The 2 then has no verb left and is
  // appended as EXTRA.
  EXPECT_EQ(core::Tf("count", "x", 2), "%!d(string=x) 个监控%!(EXTRA int=2)");
  // %q adds quotes and escapes the inner one: the three characters a"b become seven, "a\"b" with
  // the outer quotes included.
  EXPECT_EQ(core::Tpf("fmt", "q", "a\"b"), "\"a\\\"b\"");
}

TEST_F(I18nTest, LocaleCodes) {
  standardPacks();
  // Written after the packs were loaded. NormalizeLocale and SupportedLocales still know pt-br
  // because they go by the folders, while LocaleAvailable goes by the loaded catalogs.
  dir.write("language/pt-br/common.json", "{}");
  // Case and outer blanks do not matter, and variants lead to the pack that exists: zh-Hans to
  // zh-cn, en-gb to en. An empty result means no usable pack, as for fr, which has no folder, and
  // for values shaped like paths.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"EN-us", "en"}, {" zh ", "zh-cn"}, {"cn", "zh-cn"}, {"zh-Hans", "zh-cn"}, {"en-gb", "en"},
           {"pt-BR", "pt-br"}, {"fr", ""}, {"../config", ""}, {"a/b", ""}, {"..", ""}, {"", ""}})
    EXPECT_EQ(core::NormalizeLocale(in), want) << in;
  // No pack is needed here: fr comes back although it has no folder. A two-part code gets its
  // region in capitals, pt-br to pt-BR, while the three-part sr-latn-rs stays as it is.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"zh-hans", "zh-CN"}, {"", "en"}, {"en-us", "en"}, {"pt-br", "pt-BR"}, {"sr-latn-rs", "sr-latn-rs"}, {"fr", "fr"}})
    EXPECT_EQ(core::HTMLLangAttr(in), want) << in;
  // The comparison includes the order. The list is sorted by code, and tests further down index
  // into such lists.
  EXPECT_EQ(core::SupportedLocales(), (std::vector<std::string>{"en", "pt-br", "zh-cn"}));
  EXPECT_FALSE(core::LocaleAvailable("pt-br"));  // on disk, not yet loaded
}

TEST_F(I18nTest, RequestLocaleResolution) {
  standardPacks();
  dir.write("language/xx/common.json", "{}");  // a pack on disk, not loaded
  // Looks at the query alone, so an empty result means that the address names no usable locale,
  // whatever the default is.
  auto q = [&](const std::string& t) {
    auto r = request(t);
    return core::QueryLocaleFromRequest(&r);
  };
  EXPECT_EQ(q("/?wq_locale=EN-us"), "en");
  EXPECT_EQ(q("/?wq_locale=xx&lang=zh"), "xx");  // hides lang although not loaded
  // yy has no folder and does not count as a choice, so lang is asked next and zh becomes zh-cn.
  // xx above has a folder, which is enough to win.
  EXPECT_EQ(q("/?wq_locale=yy&lang=zh"), "zh-cn");
  EXPECT_EQ(q("/"), "");

  auto resolve = [&](const std::string& t, const std::string& cookie = "") {
    auto r = request(t);
    if (!cookie.empty()) r.header.set("Cookie", "wq_locale=" + cookie);
    return core::ResolveLocale(&r);
  };
  EXPECT_EQ(resolve("/?wq_locale=zh-cn"), "zh-cn");
  // The query function answers xx for this address, but a page can only be shown in a loaded
  // locale, so the site default is taken.
  EXPECT_EQ(resolve("/?wq_locale=xx"), "en");  // not loaded
  EXPECT_EQ(resolve("/", "zh"), "zh-cn");
  EXPECT_EQ(resolve("/"), "en");
  // Query and cookie both ask for en, and the default is moved to zh-cn, so the expected value can
  // only come from the default.
  writeConfig(false, "zh-cn");
  EXPECT_EQ(resolve("/?wq_locale=en", "en"), "zh-cn");  // switching off: site default
}

TEST_F(I18nTest, OnlyPackWinsWhateverTheRequestSays) {
  dir.write("language/en/common.json", R"({"hello":"Hello"})");
  ASSERT_TRUE(core::InitLocales());
  // Default, query and cookie now all name zh-cn, which has no pack. The single loaded pack is the
  // answer all the same.
  writeConfig(true, "zh-cn");
  auto r = request("/?wq_locale=zh-cn");
  r.header.set("Cookie", "wq_locale=zh-cn");
  EXPECT_EQ(core::ResolveLocale(&r), "en");
}

TEST_F(I18nTest, BindingIsPerRequestThread) {
  standardPacks();
  auto a = request("/", "zh-cn");
  auto b = request("/", "en");
  std::string gotA, gotB;
  // Both threads translate the same key at once under different requests. If the binding were one
  // variable shared by all threads, one locale would show up in the other's text.
  std::thread ta([&] {
    core::RequestBinding bind(&a);
    // The repetition gives the threads time to overlap. Each writes its own string, read only
    // after join, so no lock is needed.
    for (int i = 0; i < 500; ++i) gotA = core::T("hello");
  });
  std::thread tb([&] {
    core::RequestBinding bind(&b);
    for (int i = 0; i < 500; ++i) gotB = core::T("hello");
  });
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, "你好");
  EXPECT_EQ(gotB, "Hello");
  // The main thread bound nothing, and the bindings made in the workers must not be visible from
  // it.
  EXPECT_EQ(core::CurrentRequest(), nullptr);
  EXPECT_EQ(core::CurrentLocale(), "en");  // no request: site default
}

TEST_F(I18nTest, SwitcherAndLinks) {
  standardPacks();
  auto r = request("/user/monitors?page=2&ok=1&lang=en", "en");
  // page=2 is kept, while ok and the old lang are dropped before the new wq_locale is added.
  EXPECT_EQ(core::buildLangSwitchURL(&r, "zh-cn"), "/user/monitors?page=2&wq_locale=zh-cn");
  // Without a request the link leads to the root. The code is still normalised, from zh to zh-cn.
  EXPECT_EQ(core::buildLangSwitchURL(nullptr, "zh"), "/?wq_locale=zh-cn");
  auto s = core::BuildLangSwitcher(&r, "en");
  ASSERT_TRUE(s.show);
  // An ASSERT, because the indexing below would otherwise read past the end of the vector.
  ASSERT_EQ(s.options.size(), 2u);
  EXPECT_EQ(s.cookieName, "wq_locale");
  EXPECT_EQ(s.current, "en");
  EXPECT_EQ(s.currentLabel, "English");
  EXPECT_EQ(s.currentFlag, "/language/en/en.svg");
  // Options follow the folder order, en at 0 and zh-cn at 1. Each label comes from the pack's own
  // lang.pack.label, so it stays in its own language whatever the current locale is.
  EXPECT_EQ(s.options[1].Folder, "zh-cn");
  EXPECT_EQ(s.options[1].Label, "简体中文");
  EXPECT_EQ(s.options[1].FlagIconURL, "/language/zh-cn/cn.svg");
  EXPECT_FALSE(s.options[1].Active);
  EXPECT_TRUE(s.options[0].Active);

  // The packs are not loaded again: the new setting shows at the next call. Cookie name and
  // current locale are emptied too, not just the options.
  writeConfig(false, "en");
  s = core::BuildLangSwitcher(&r, "en");
  EXPECT_FALSE(s.show);
  EXPECT_TRUE(s.options.empty());
  EXPECT_EQ(s.cookieName, "");
  EXPECT_EQ(s.current, "");
}

TEST_F(I18nTest, PackNamesFollowTheFallbackChain) {
  standardPacks();
  // This pack has no label and no icon named after it, so both have to be found by the fallback
  // rules.
  dir.write("language/de/common.json", R"({"x":"y"})");
  dir.write("language/de/b.svg", "<svg/>");
  dir.write("language/de/a.SVG", "<svg/>");
  ASSERT_TRUE(core::InitLocales());
  EXPECT_EQ(core::LanguagePackNativeName("de"), "English");  // the fallback pack's label
  // a.SVG comes first by name, and the ending is matched without regard to case. The address keeps
  // the spelling of the file.
  EXPECT_EQ(core::LangPackFlagIconURL("de"), "/language/de/a.SVG");
  EXPECT_EQ(core::LangPackFlagIconURL("fr"), "");
  auto infos = core::ListLanguagePackInfos("zh");
  ASSERT_EQ(infos.size(), 3u);
  // The order is de, en, zh-cn. The argument zh was normalised first, otherwise no entry would be
  // active.
  EXPECT_TRUE(infos[2].Active);
  EXPECT_EQ(infos[2].Code, "zh-cn");
  auto opts = core::AvailableLocaleOptions();
  ASSERT_EQ(opts.size(), 3u);
  // The key is built from the code, with the hyphen turned into an underscore.
  EXPECT_EQ(opts[2].LabelKey, "lang_zh_cn");
}

TEST_F(I18nTest, BrokenPacks) {
  standardPacks();
  // Values must be texts, so the number 1 is enough to make the whole pack fail.
  dir.write("language/de/common.json", R"({"x": 1})");
  ASSERT_TRUE(core::InitLocales());  // another pack that fails is left out
  EXPECT_FALSE(core::LocaleAvailable("de"));
  EXPECT_TRUE(core::LocaleAvailable("zh-cn"));

  // The same kind of mistake in en makes the whole call fail, since the other packs fall back on
  // it.
  dir.write("language/en/common.json", R"({"hello": ["x"]})");
  auto r = core::InitLocales();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i18n: json common.json"), std::string::npos) << r.error().message;
  EXPECT_EQ(core::TL("en", "hello"), "Hello");  // previous catalogs stay

  std::filesystem::remove_all(dir.path() / "language" / "en");
  r = core::InitLocales();
  // With the folder gone there is no file to blame, so the message names the fallback locale
  // instead.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "i18n: fallback locale \"en\" not loaded");
}

TEST_F(I18nTest, FlagRoute) {
  standardPacks();
  // An icon without any JSON file does not make a pack, so this existing file has to answer 404
  // below.
  dir.write("language/xx/xx.svg", "<svg/>");
  auto serve = [&](const std::string& method, const std::string& target) {
    auto r = platform::http::Request::make(method, target);
    platform::http::ResponseRecorder w;
    core::ServeLanguagePackAsset(w, r);
    return std::make_pair(w.code(), w);
  };
  auto [code, w] = serve("GET", "/language/zh-cn/cn.svg");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(w.result().get("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(w.result().get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(w.body(), "<svg>cn</svg>");
  // HEAD gives the status of GET with an empty body.
  auto head = serve("HEAD", "/language/zh-cn/cn.svg");
  EXPECT_EQ(head.first, 200);
  EXPECT_EQ(head.second.body(), "");
  // 403 refuses the form of an address: a nested path, another ending, a ".." part or no file
  // name. 404 means a well-formed address without such a pack or file, or one outside /language/.
  // The short code zh is accepted and served from zh-cn.
  struct Case {
    const char* method;
    const char* target;
    int code;
  } cases[] = {
      {"GET", "/language/zh-cn/a/b.svg", 403}, {"GET", "/language/zh-cn/cn.png", 403},
      {"GET", "/language/xx/xx.svg", 404},     {"POST", "/language/zh-cn/cn.svg", 405},
      {"GET", "/language/zh-cn/../en/en.svg", 403}, {"GET", "/language/zh-cn/none.svg", 404},
      {"GET", "/language/zh-cn", 403},         {"GET", "/other/zh-cn/cn.svg", 404},
      {"GET", "/language/fr/fr.svg", 404},     {"GET", "/language/zh/cn.svg", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.method, c.target).first, c.code) << c.method << " " << c.target;
}

// The language folder is remembered between calls; every change below it must still show at
// the next call. Folder times are set an hour back before each change, so the remembered view
// is one the code trusts, and only noticing the change itself can bring the new state.
TEST_F(I18nTest, PackFoldersChangedWhileRunningShowAtTheNextCall) {
  standardPacks();
  auto lang = dir.path() / "language";
  // Call this before a change. The change then gives its folder the present time, which stands out
  // from the hour-old one remembered here.
  auto settle = [&] {
    auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(lang, past);
    for (const auto& e : std::filesystem::recursive_directory_iterator(lang))
      if (e.is_directory()) std::filesystem::last_write_time(e.path(), past);
    // Read once, so the next call answers from what was remembered here.
    (void)core::SupportedLocales();
    (void)core::LangPackFlagIconURL("fr");
  };
  // The switcher must show the same packs as SupportedLocales, so both are compared with the same
  // lists.
  auto switcherFolders = [&] {
    auto r = request("/", "en");
    std::vector<std::string> out;
    for (const auto& o : core::BuildLangSwitcher(&r, "en").options) out.push_back(o.Folder);
    return out;
  };
  const std::vector<std::string> two = {"en", "zh-cn"}, three = {"en", "fr", "zh-cn"};

  // A pack copied in folder first: the folder alone is no pack, its file deep below makes it one.
  std::filesystem::create_directories(lang / "fr" / "public");
  settle();
  EXPECT_EQ(core::SupportedLocales(), two);
  EXPECT_EQ(core::NormalizeLocale("fr"), "");
  // This changes the time of fr/public only. The times of language and fr stay old, so watching
  // those two would miss the new pack.
  dir.write("language/fr/public/about.json", R"({"about_title":"À propos"})");
  EXPECT_EQ(core::SupportedLocales(), three);
  EXPECT_EQ(core::NormalizeLocale("FR"), "fr");
  EXPECT_TRUE(core::LanguagePackExists("fr"));
  EXPECT_EQ(switcherFolders(), three);

  // Flag icons: one added, then replaced by a better-named one, then all gone.
  settle();
  EXPECT_EQ(core::LangPackFlagIconURL("fr"), "");
  dir.write("language/fr/b.svg", "<svg/>");
  EXPECT_EQ(core::LangPackFlagIconURL("fr"), "/language/fr/b.svg");
  settle();
  // An icon named after the pack wins over b.svg, although b.svg comes first by name.
  dir.write("language/fr/fr.svg", "<svg/>");
  EXPECT_EQ(core::LangPackFlagIconURL("fr"), "/language/fr/fr.svg");
  settle();
  std::filesystem::remove(lang / "fr" / "fr.svg");
  std::filesystem::remove(lang / "fr" / "b.svg");
  EXPECT_EQ(core::LangPackFlagIconURL("fr"), "");

  // The pack's last file removed, then the whole folder.
  settle();
  // The folders fr and fr/public stay behind, but with no JSON file left fr stops being a pack.
  std::filesystem::remove(lang / "fr" / "public" / "about.json");
  EXPECT_EQ(core::SupportedLocales(), two);
  dir.write("language/fr/common.json", "{}");
  settle();
  EXPECT_EQ(core::SupportedLocales(), three);
  std::filesystem::remove_all(lang / "fr");
  EXPECT_EQ(core::SupportedLocales(), two);
  EXPECT_EQ(core::NormalizeLocale("fr"), "");
  EXPECT_FALSE(core::LanguagePackExists("fr"));
  EXPECT_EQ(switcherFolders(), two);

  // A folder of the same name put back in one rename keeps no trace of the old one.
  std::filesystem::create_directories(dir.path() / "incoming" / "fr");
  // The folder is completed outside language, so the rename is the only change made there.
  dir.write("incoming/fr/common.json", "{}");
  dir.write("incoming/fr/x.svg", "<svg/>");
  settle();
  std::filesystem::rename(dir.path() / "incoming" / "fr", lang / "fr");
  EXPECT_EQ(core::SupportedLocales(), three);
  // settle asked for this icon while fr did not exist. The empty answer remembered then must not
  // come back.
  EXPECT_EQ(core::LangPackFlagIconURL("fr"), "/language/fr/x.svg");
}
