// Page rendering: the real template set and packs, page data, template functions.
#include "core/render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "platform/view/escape.h"
#include "support/temp_dir.h"

namespace stdfs = std::filesystem;
using platform::view::Value;

namespace {

const std::string kSite = std::string(TILVAR_SOURCE_DIR) + "/site";

// Loads the real templates and language packs with a small config of its own. Most of what it sets
// is process-wide, so SetUp starts from a reset config and TearDown clears what a test may have
// left.
class RenderTest : public testing::Test {
 protected:
  void SetUp() override {
    core::ResetConfigState();
    writeConfig(R"({"app":{"name":"Acme Status","footer_show_dev_version":false},"language":{"default":"en","enable_switch":true}})");
    core::SetProjectRoot(kSite);
    core::SetLanguageBaseDir(kSite);
    ASSERT_TRUE(core::InitLocales());
  }
  // Tests replace the user lookup and the project root. Without this, a later test would render as
  // a signed-in user or look for templates in a deleted temp folder.
  void TearDown() override {
    core::UnbindRequest();
    core::SetTemplateUserLookup(nullptr);
    core::SetProjectRoot("");
    core::ResetConfigState();
  }
  // Adds the ipgeo block right after the opening brace. The added text ends in a comma, so json
  // must be an object with at least one member: "{}" would become invalid. The assertion leaves
  // just this function, so a caller carries on after a failed load.
  void writeConfig(const std::string& json) {
    std::string j = json;
    j.insert(1, R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},)");
    cfgDir.write("config.json", j);
    ASSERT_TRUE(core::LoadConfig((cfgDir.path() / "config.json").string()));
  }
  // Renders a page of the real site for a request in the given locale.
  std::string page(const std::string& name, const std::string& target, const std::string& locale,
                   const std::string& title, const std::string& key, platform::view::Map data = {}) {
    auto r = platform::http::Request::make("GET", target);
    core::ContextWithLocale(r, locale);
    // Must outlive both calls below, because template functions such as T receive a key but no
    // request and take the locale from the bound one.
    core::RequestBinding bind(&r);
    auto d = core::baseTemplateData(&r, title, key, data);
    d.ErrorPath = r.path;
    auto out = core::Render(name, d);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    // A failed render returns an empty string, so the caller's searches fail as well instead of
    // reading a missing result.
    return out ? *out : "";
  }
  testsupport::TempDir cfgDir;
};

// Collects the text keys written literally in the template sources. A key held in a variable or
// put together at run time is not found, so tests have to cover those in another way.
std::set<std::string> templateKeys() {
  std::set<std::string> keys;
  // T and Tf take the key first; Tp and Tpf take the page file, then the key.
  std::regex re(R"re(\b(?:T|Tf)\s+"([^"]+)"|\bTpf?\s+"[^"]+"\s+"([^"]+)")re");
  for (const auto& p : core::templatePaths()) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Group 1 holds the key of T and Tf, group 2 that of Tp and Tpf: T "a" gives a, and Tp
    // "p.html" "k" gives k. The iterator points into text, which therefore has to stay unchanged
    // during the loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      keys.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return keys;
}

// Merges every JSON file of a language into one map. The files must be flat, as a value that is
// not a string throws. If two files share a key, the one visited last wins, and the visiting order
// is not defined.
std::map<std::string, std::string> packTexts(const std::string& code) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(kSite + "/language/" + code)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    auto j = nlohmann::json::parse(in);
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

TEST_F(RenderTest, EveryTemplateFileParsesAndDefinesItsPage) {
  auto paths = core::templatePaths();
  // The count and the first and last paths are fixed here, so adding, removing or reordering
  // templates means updating these checks.
  ASSERT_EQ(paths.size(), 44u);
  EXPECT_EQ(paths[0], kSite + "/template/default/public/header.html");
  EXPECT_EQ(paths[43], kSite + "/template/default/public/announcement_detail.html");
  for (const auto& p : paths) EXPECT_TRUE(stdfs::is_regular_file(p)) << p;
  auto r = core::ReloadTemplates();
  ASSERT_TRUE(r) << r.error().message;
  // Every page a handler renders produces a whole document.
  const char* pages[] = {"public/home.html", "public/login.html", "public/register.html", "public/404.html",
                         "public/share_monitor.html", "public/share_unlock.html", "public/help_dingtalk.html",
                         "public/site_page.html", "user/monitors.html", "user/monitor_detail.html",
                         "user/alert_settings.html", "user/profile.html", "user/password.html",
                         "admin/dashboard.html", "admin/users.html", "admin/monitors.html", "admin/check_logs.html",
                         "admin/check_log_tables.html", "admin/settings_system.html", "admin/settings_monitor.html",
                         "admin/settings_mail.html", "admin/settings_dingtalk.html", "admin/site_embed.html",
                         "admin/site_pages.html", "admin/announcements.html", "admin/software_upgrade.html",
                         "admin/ipgeo_upgrade.html", "admin/product_agreement.html",
                         "public/announcements_list.html", "public/announcement_detail.html",
                         "public/share_report.html", "user/report_settings.html",
                         "admin/probe_agent.html"};
  // Gives the user and admin pages a signed-in account with role 1.
  core::SetTemplateUserLookup([](const platform::http::Request&) {
    return std::optional<core::UserInfo>(core::UserInfo{7, "ann", "ann@example.com", 1, false});
  });
  for (const char* p : pages) {
    // No page data is passed, so each template must cope with its own values being absent. The
    // doctype has to be the very first output, without even a blank line before it.
    std::string html = page(p, "/x", "en", "Some title", "admin");
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << p;
    EXPECT_NE(html.find("</html>"), std::string::npos) << p;
  }
}

TEST_F(RenderTest, HomeAnd404InBothLanguagesShowNoRawKeys) {
  auto keys = templateKeys();
  ASSERT_GT(keys.size(), 50u);
  for (const char* code : {"en", "zh-cn"}) {
    auto texts = packTexts(code);
    // Indexing the map creates an empty string for an unknown key, so a missing text and an empty
    // one fail alike.
    for (const auto& k : keys) EXPECT_FALSE(texts[k].empty()) << code << " lacks " << k;
    // Listed by hand because the scan cannot be relied on for these: page_404_title, for one, is
    // looked up from C++ below.
    for (const char* k : {"page_404_title", "page_404_keywords", "page_404_description", "footer.link_help",
                          "footer.link_terms", "footer.link_privacy", "footer.link_contact", "footer.link_about",
                          "footer.link_announcements", "lang.pack.label", "lang_en", "lang_zh_cn"})
      EXPECT_FALSE(texts[k].empty()) << code << " lacks " << k;
  }
  for (const char* code : {"en", "zh-cn"}) {
    core::TL(code, "x");
    std::string home = page("public/home.html", "/", code, "Acme Status", "home");
    std::string nf;
    {
      auto r = platform::http::Request::make("GET", "/no/such/page");
      core::ContextWithLocale(r, code);
      core::RequestBinding bind(&r);
      auto d = core::baseTemplateData(&r, core::T("page_404_title"), "404",
                                      platform::view::Map{{"ShowUserBack", false}, {"ShowAdminBack", false}});
      d.ErrorPath = r.path;
      platform::http::ResponseRecorder w;
      // The status is sent before rendering, and the check below shows that renderHTML leaves it
      // at 404. A missing page would otherwise be reported as 200.
      w.writeHeader(404);
      core::renderHTML(w, "public/404.html", d);
      EXPECT_EQ(w.code(), 404);
      nf = w.body();
    }
    for (const auto* html : {&home, &nf}) {
      // Looks for a key as the entire text of an element, and on the next line as an entire quoted
      // value. A key that is merely part of a longer text does not count.
      for (const auto& k : keys) EXPECT_EQ(html->find(">" + k + "<"), std::string::npos) << code << ": " << k;
      for (const auto& k : keys) EXPECT_EQ(html->find("\"" + k + "\""), std::string::npos) << code << ": " << k;
      // Catches keys the template scan could not list, by their shape: a known first word, a dot
      // or underscore, then lower-case characters, alone between two tags. "> footer.link_help <"
      // would match.
      std::regex rawKey(R"(>\s*(nav|home|footer|page_404|user|user_menu|admin|common|logout|cookie|lang)[._][a-z0-9_.]+\s*<)");
      EXPECT_FALSE(std::regex_search(*html, rawKey)) << code;
      EXPECT_NE(html->find("Acme Status"), std::string::npos);
      EXPECT_NE(html->find("v3.49.4"), std::string::npos);  // the meta line: product, edition, version
      EXPECT_NE(html->find("Free"), std::string::npos);
    }
    // The locale code is lower case, but the lang attribute carries the region in capitals.
    std::string lang = std::string(code) == "en" ? "<html lang=\"en\"" : "<html lang=\"zh-CN\"";
    EXPECT_NE(home.find(lang), std::string::npos);
    EXPECT_NE(nf.find("/no/such/page"), std::string::npos);
    // The template escapes its output, so the text has to be escaped in the same way before the
    // search, or one with an apostrophe would not be found.
    EXPECT_NE(nf.find(platform::view::htmlEscape(core::TL(code, "page_404_heading"))), std::string::npos);
    EXPECT_NE(home.find(platform::view::htmlEscape(core::TL(code, "home.hero_title"))), std::string::npos);
    // The switcher links to the other language, the footer carries the announcements link after help.
    EXPECT_NE(home.find("href=\"/?wq_locale=zh-cn\""), std::string::npos);
    // Checked in both passes, so the Chinese link and flag are present even when the page is
    // already in Chinese.
    EXPECT_NE(home.find("/language/zh-cn/cn.svg"), std::string::npos);
    auto footer = home.find("class=\"footer-links\"");
    ASSERT_NE(footer, std::string::npos);
    // The search starts at the footer, so the same link higher up the page cannot satisfy it.
    auto help = home.find("href=\"/help\">" + core::TL(code, "footer.link_help"), footer);
    auto ann = home.find("href=\"/announcements\">" + core::TL(code, "footer.link_announcements"), footer);
    ASSERT_NE(help, std::string::npos) << code;
    EXPECT_GT(ann, help);
  }
}

TEST_F(RenderTest, RenderFillsVersionAndEditionDefaults) {
  ASSERT_TRUE(core::ReloadTemplates());
  core::TemplateData d;
  // A stale value on purpose: Render must replace it with the program's own version.
  d.Version = "0.0.1";
  d.EditionName = "Free";
  auto set = platform::view::Set();
  (void)set;
  auto out = core::Render("public/404.html", d);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->find("v3.49.4"), std::string::npos);
  EXPECT_EQ(out->find("0.0.1"), std::string::npos);

  // Inspect the filled record through a page of our own.
  testsupport::TempDir site;
  // Recreates the list of template files as empty ones under a new root, so that home.html below
  // is the one that defines a page. The list is taken while the root is still the real site, which
  // is what the relative paths are based on.
  for (const auto& p : core::templatePaths()) {
    auto rel = stdfs::relative(p, kSite);
    site.write(rel.string(), "");
  }
  site.write("template/default/public/home.html",
             "{{define \"public/home.html\"}}{{.Version}}|{{.EditionSlug}}|{{.IsPro}}|{{.HasDingTalk}}|{{.HasReports}}|"
             "{{.AdminBrandTitle}}|{{.SiteName}}|{{.HTMLLang}}|{{.Year}}{{end}}");
  core::SetProjectRoot(site.path().string());
  // Changing the root does not touch the templates already loaded; a reload is needed to pick up
  // the new ones.
  ASSERT_TRUE(core::ReloadTemplates());
  d = core::TemplateData{};
  d.Version = "9";
  auto got = core::Render("public/home.html", d);
  ASSERT_TRUE(got);
  // With no edition slug set, Render fills in the slug, flags, titles and language. The year is
  // checked by its first two digits, so the test does not expire with the calendar year.
  EXPECT_TRUE(got->starts_with("3.49.4|free|false|true|false|Tilvar|Acme Status|en|20")) << *got;
  // Once a slug is given, the edition flags stay as the caller set them. HasDingTalk is false here
  // and stays false, although the default above was true. The version is still replaced.
  d.EditionSlug = "pro";
  d.IsPro = true;
  d.HasReports = true;
  d.HasDingTalk = false;
  got = core::Render("public/home.html", d);
  EXPECT_TRUE(got->starts_with("3.49.4|pro|true|false|true|")) << *got;
}

TEST_F(RenderTest, TemplateFunctionEdgeCases) {
  platform::view::Set s;
  s.addFuncs(core::templateFuncs());
  // Parses and renders one snippet in a new set, so nothing carries over between snippets. Errors
  // come back as text starting with PARSE or ERR, which lets a failing case be compared like a
  // normal one.
  auto run = [&](const std::string& src, const Value& data = Value()) -> std::string {
    platform::view::Set t;
    t.addFuncs(core::templateFuncs());
    auto p = t.parse("f.html", src);
    if (!p) return "PARSE " + p.error().message;
    auto r = t.render("f.html", data);
    return r ? *r : "ERR " + r.error().message;
  };
  // Zero, a negative number, text that is no number and an absent value all show a dash instead of
  // a date.
  EXPECT_EQ(run("{{unixTime 0}}|{{unixTime -5}}|{{unixTime \"abc\"}}|{{unixTime .}}", Value()), "-|-|-|-");
  time_t t = 1700000000;
  struct tm tmv{};
  // The wanted text is built in the machine's own time zone, so the test does not depend on where
  // it runs.
  localtime_r(&t, &tmv);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M", &tmv);
  EXPECT_EQ(run("{{unixTime \"1700000000\"}}"), want);
  // A number in a string and a fractional number are both accepted. The format stops at minutes,
  // so the .9 cannot be seen.
  EXPECT_EQ(run("{{unixTime 1700000000.9}}"), want);
  EXPECT_NE(run("{{dict \"a\" 1 \"b\"}}").find("dict: even args required"), std::string::npos);
  EXPECT_NE(run("{{dict 1 2}}").find("dict: key must be string"), std::string::npos);
  // A repeated key keeps its last value: a ends as 3 and b is 2, hence "32".
  EXPECT_EQ(run("{{$d := dict \"a\" 1 \"b\" 2 \"a\" 3}}{{$d.a}}{{$d.b}}"), "32");
  // The letter is the first character, not the first byte, in upper case. An empty name gives "?".
  // The doubled backslash passes the escape on to the template parser, which makes the invalid
  // byte that shows as U+FFFD.
  EXPECT_EQ(run("{{userAvatarLetter \"abcde\"}}|{{userAvatarLetter \"Ω\"}}|{{userAvatarLetter \"\"}}|{{userAvatarLetter \"\\xff\"}}"),
            "A|Ω|?|\xEF\xBF\xBD");
  // This key yields the configured app name rather than a text from the pack.
  EXPECT_EQ(run("{{T \"site_name\"}}"), "Acme Status");
  // Reads a leading integer and ignores what follows, so " -42abc" gives -42, and 3.9 is cut to 3.
  // Text without a number gives 0, and so does one too large to fit: it is not clamped to the
  // maximum.
  EXPECT_EQ(run("{{asInt \" -42abc\"}}|{{asInt 3.9}}|{{asInt \"x\"}}|{{asInt \"99999999999999999999\"}}|{{add 2 3}}"), "-42|3|0|0|5");
  EXPECT_EQ(run("<script>var s = {{jsString .}}; var j = {{json .}};</script>", Value("</script>")),
            "<script>var s = \"\\u003c/script\\u003e\"; var j = \"\\u003c/script\\u003e\";</script>");
  EXPECT_EQ(run("{{editionName}} {{editionIsPro}} {{editionHasDingTalk}} {{editionHasReports}} {{editionHasBatchOps}} {{editionHasProbeAgent}}"),
            "Free false true false false false");
  // 42 is the length of the expected opening text. The tag arrives unescaped, so the function's
  // result is inserted as markup.
  EXPECT_EQ(run("{{privacy \"Email\" \"abcde@example.com\"}}").substr(0, 42), "<span class=\"tl-privacy tl-privacy--email\"");
  EXPECT_EQ(run("{{maskEmail \"abcde@example.com\"}}"), "ab***@ex***.com");
  // run fetches the function table anew on each call, which is how a function registered this late
  // is still found. The lambda reads its first argument unchecked, so it has to be called with
  // one.
  core::RegisterTemplateFunc("monitorRef", [](const platform::view::Args& a) -> platform::Result<Value> {
    return Value("ref" + std::to_string(core::coerceUnix(a[0])));
  });
  EXPECT_EQ(run("{{monitorRef \"12\"}}"), "ref12");
}

TEST_F(RenderTest, AssetLinks) {
  testsupport::TempDir root;
  root.write("template/default/assets/css/a.css", "x");
  root.write("static/app.css", "y");
  core::SetProjectRoot(root.path().string());
  auto mtime = [&](const std::string& rel) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              stdfs::last_write_time(root.path() / rel).time_since_epoch() -
                              (stdfs::file_time_type::clock::now().time_since_epoch() -
                               std::chrono::system_clock::now().time_since_epoch()))
                              .count());
  };
  // An existing file gets its modification time as the version. Both sides take it from the same
  // function, so the next line makes sure that it is a plausible time in seconds and not 0.
  EXPECT_EQ(core::AssetURL("/assets/css/a.css"), "/assets/css/a.css?v=" + std::to_string(core::assetFileModTime("/assets/css/a.css")));
  EXPECT_GT(core::assetFileModTime("/assets/css/a.css"), 1600000000);
  EXPECT_EQ(core::AssetURL(" /static/app.css "), "/static/app.css?v=" + std::to_string(core::assetFileModTime("/static/app.css")));
  // No such file exists, so the program version is used, and it joins the present query with "&"
  // rather than a second "?".
  EXPECT_EQ(core::AssetURL("/x.js?x=1"), "/x.js?x=1&v=3.49.4");
  EXPECT_EQ(core::AssetURL("  "), "");
  // The query and the detour through ".." do not stop the path from giving two places to look.
  EXPECT_EQ(core::assetDiskCandidates("/assets/../assets/css/a.css?v=1").size(), 2u);
  (void)mtime;
}

TEST_F(RenderTest, SanitizePlainText) {
  // A script goes together with its content, even across a line break and with a closing tag in
  // another case, while other tags lose just the markup. Spaces at both ends are trimmed.
  EXPECT_EQ(core::SanitizePlainText("  <b>My site</b><script type=\"x\">alert(1)\n</SCRIPT>  "), "My site");
  // A "<" that never closes is no tag and stays.
  EXPECT_EQ(core::SanitizePlainText("a <i>b</i> < c"), "a b < c");
  EXPECT_EQ(core::SanitizePlainText("   "), "");
}

TEST_F(RenderTest, PageDataAndRenderErrors) {
  ASSERT_TRUE(core::ReloadTemplates());
  auto r = platform::http::Request::make("GET", "/");
  auto d = core::baseTemplateData(&r, "t", "home");
  // The lookup is unset at this point, so nobody is signed in.
  EXPECT_FALSE(d.User.has_value());
  EXPECT_TRUE(d.Data.empty());
  EXPECT_TRUE(d.FooterShowDevVersion);  // whatever app.footer_show_dev_version says
  EXPECT_EQ(d.Version, "3.49.4");
  EXPECT_EQ(d.EditionName, "Free");
  EXPECT_EQ(d.SiteName, "Acme Status");
  EXPECT_EQ(d.LogoType, "text");
  EXPECT_EQ(d.LogoText, "Acme Status");
  EXPECT_EQ(d.FaviconHref, "/favicon.ico");
  EXPECT_TRUE(d.ShowCustomFooterEmbed);
  ASSERT_EQ(d.FooterNavLinks.size(), 6u);
  EXPECT_EQ(d.FooterNavLinks[0].Stem, "help");
  EXPECT_EQ(d.FooterNavLinks[1].Stem, "announcements");
  // The page key decides this: the same request showed the custom footer for "home" but not for an
  // admin page.
  EXPECT_EQ(core::baseTemplateData(&r, "t", "admin-users").ShowCustomFooterEmbed, false);

  core::SetTemplateUserLookup([](const platform::http::Request&) {
    return std::optional<core::UserInfo>(core::UserInfo{1, "root", "", 1, false});
  });
  auto a = core::baseTemplateData(&r, "t", "admin");
  ASSERT_TRUE(a.User);
  // The lookup passed false for this flag, so it is worked out from role 1.
  EXPECT_TRUE(a.User->IsAdmin);
  EXPECT_EQ(a.User->Role, 1);

  testing::internal::CaptureStderr();
  platform::http::ResponseRecorder w;
  core::renderHTML(w, "public/nope.html", d);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.code(), 500);
  // The client gets a fixed text, while the page name and the cause go to the error log.
  EXPECT_EQ(w.body(), "template error\n");
  EXPECT_EQ(w.result().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(log.find("[render] "), std::string::npos) << log;
  EXPECT_NE(log.find("public/nope.html"), std::string::npos) << log;

  platform::http::ResponseRecorder ok;
  core::renderHTML(ok, "public/home.html", d);
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.result().get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RenderTest, BrokenTemplateFailsTheLoadAndKeepsTheOldSet) {
  ASSERT_TRUE(core::ReloadTemplates());
  testsupport::TempDir site;
  // Copies the real templates, so the one file overwritten below is the sole cause of the failed
  // load.
  for (const auto& p : core::templatePaths()) {
    std::ifstream in(p);
    site.write(stdfs::relative(p, kSite).string(), std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  site.write("template/default/user/profile.html", "{{define \"user/profile.html\"}}\n\n{{if .X}}oops{{end}");
  core::SetProjectRoot(site.path().string());
  auto r = core::ReloadTemplates();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("template: user/profile.html:3: ", 0), 0u) << r.error().message;
  // The previous set still renders.
  auto out = core::Render("public/home.html", core::TemplateData{});
  // The root already points to the broken site, yet the page renders: a failed load must leave the
  // loaded set untouched.
  EXPECT_TRUE(out);

  // Debug mode reloads on every render; a broken file keeps the old set too.
  writeConfig(R"({"app":{"name":"Acme Status","debug":true},"language":{"default":"en"}})");
  out = core::Render("public/home.html", core::TemplateData{});
  EXPECT_TRUE(out) << out.error().message;
}

TEST_F(RenderTest, StartUpEndsOnATemplateThatDoesNotParse) {
  testsupport::TempDir site;
  site.write("template/default/public/header.html", "{{if}}");
  core::SetProjectRoot(site.path().string());
  // Runs in a child process, so the exit does not end the test program. Only the header exists in
  // this folder. It is the first path in the list, so its error is reported before the absent
  // files are reached. The text is matched as a pattern against the error output.
  EXPECT_EXIT(core::loadTemplatesOrExit(), testing::ExitedWithCode(1), "模板加载失败: template: public/header.html:1: ");
}
