/*
 * Loads the page templates into one shared set, renders pages from it, and builds versioned asset
 * links and tag-free plain text. ReloadTemplates parses the whole file table into a new set and
 * publishes it under a lock. Render takes the current set, loading it first if there is none,
 * fills the page fields left empty and executes the named template on the resulting record. Asset
 * links take their version from the file's modification time, so a changed file gets a new
 * address.
 */
#include "core/render.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/brand.h"
#include "core/config.h"
#include "core/edition.h"
#include "platform/fs/check_scope.h"
#include "platform/fs/fs.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace core {

namespace stdfs = std::filesystem;

namespace {

// Guards the g_set pointer, not the use of the set. Readers copy the shared_ptr, so a set that has
// been replaced lives on until the last render using it ends.
std::shared_mutex g_setMu;
std::shared_ptr<const platform::view::Set> g_set;

// Folder and file name of each template. ReloadTemplates pairs this table with templatePaths() by
// index, so both must keep the same order; the two columns also form the template's name, such as
// "public/home.html".
const char* kTemplateFiles[][2] = {
    {"public", "header.html"},          {"public", "lang_switcher.html"},
    {"public", "footer.html"},          {"public", "logout_confirm_modal.html"},
    {"public", "nav_user_dropdown.html"}, {"public", "privacy_mask.html"},
    {"public", "home.html"},            {"public", "login.html"},
    {"public", "register.html"},        {"public", "404.html"},
    {"public", "share_report.html"},    {"public", "share_monitor.html"},
    {"public", "share_unlock.html"},    {"public", "help_dingtalk.html"},
    {"public", "site_page.html"},       {"user", "layout.html"},
    {"user", "monitors.html"},          {"user", "monitor_form.html"},
    {"user", "monitor_detail.html"},    {"user", "alert_settings.html"},
    {"user", "report_settings.html"},   {"user", "profile.html"},
    {"user", "password.html"},          {"admin", "layout.html"},
    {"admin", "site_logo.html"},        {"admin", "nav_user_bar.html"},
    {"admin", "dashboard.html"},        {"admin", "users.html"},
    {"admin", "monitors.html"},         {"admin", "check_logs.html"},
    {"admin", "check_log_tables.html"}, {"admin", "settings_system.html"},
    {"admin", "settings_monitor.html"}, {"admin", "settings_mail.html"},
    {"admin", "settings_dingtalk.html"}, {"admin", "probe_agent.html"},
    {"admin", "site_embed.html"},       {"admin", "site_pages.html"},
    {"admin", "announcements.html"},    {"admin", "software_upgrade.html"},
    {"admin", "ipgeo_upgrade.html"},    {"admin", "product_agreement.html"},
    {"public", "announcements_list.html"}, {"public", "announcement_detail.html"},
};

// Without a project root the path stays relative to the working directory. rel must not be
// absolute, because the path operator "/" would then discard the root.
std::string underRoot(const std::string& rel) {
  std::string root = ProjectRoot();
  if (root.empty()) return rel;
  return (stdfs::path(root) / rel).string();
}

std::shared_ptr<const platform::view::Set> currentSet() {
  std::shared_lock lk(g_setMu);
  return g_set;
}

int64_t currentYear() {
  time_t now = time(nullptr);
  struct tm tmv{};
  localtime_r(&now, &tmv);
  return tmv.tm_year + 1900;
}

}  // namespace

std::vector<std::string> templatePaths() {
  std::vector<std::string> out;
  for (const auto& f : kTemplateFiles) out.push_back(underRoot(fmt::format("template/default/{}/{}", f[0], f[1])));
  return out;
}

platform::Result<void> ReloadTemplates() {
  auto funcs = templateFuncs();
  // Held for the whole parse: reloads run one after another, and renders wait in currentSet()
  // meanwhile. The mutex is not recursive, so nothing called from here may take it again.
  std::unique_lock lk(g_setMu);
  auto set = std::make_shared<platform::view::Set>("root");
  set->addFuncs(funcs);
  auto paths = templatePaths();
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string name = fmt::format("{}/{}", kTemplateFiles[i][0], kTemplateFiles[i][1]);
    // Returning before the assignment to g_set leaves the previous set in use when a file fails to
    // parse.
    if (auto r = set->parseFile(paths[i], name); !r) return r;
  }
  g_set = std::move(set);
  return {};
}

void applyLangSwitcher(TemplateData& data) {
  // Reads data.Locale, so the locale must be settled before this call.
  auto s = BuildLangSwitcher(CurrentRequest(), data.Locale);
  data.LangSwitcherOptions = std::move(s.options);
  data.LangSwitcherShow = s.show;
  data.LangSwitcherCookieName = std::move(s.cookieName);
  data.LangSwitcherCurrent = std::move(s.current);
  data.LangSwitcherCurrentLabel = std::move(s.currentLabel);
  data.LangSwitcherCurrentFlagIconURL = std::move(s.currentFlag);
}

platform::Result<std::string> Render(std::string_view name, TemplateData data) {
  platform::fs::CheckScope once;  // settings and language folder: checked once for the page
  auto cfg = GetConfig();
  // Debug mode reloads on every render so that edited files show at once. The results are ignored:
  // after a failed template reload the page is rendered from the last good set, if there is one.
  if (cfg && cfg->app.debug) {
    (void)ReloadTemplates();
    (void)ReloadLocales();
  }
  // The local pointer keeps this set alive to the end of the render, even if another thread
  // publishes a new one.
  auto set = currentSet();
  if (!set) {
    if (auto r = ReloadTemplates(); !r) return std::unexpected(r.error());
    set = currentSet();
  }
  // From here on, a value the caller has set generally wins and only empty fields are filled;
  // Version, HTMLLang and the language switcher fields are overwritten regardless.
  if (data.Year == 0) data.Year = currentYear();
  data.Version = kBuildVersion;
  if (data.ProductName.empty()) data.ProductName = GetProductDisplayName();
  if (data.ProductCode.empty()) data.ProductCode = GetProductCode();
  if (data.BrandTeam.empty()) data.BrandTeam = GetBrandTeam();
  if (data.BrandURL.empty()) data.BrandURL = GetOfficialLinkURL();
  if (data.BrandHost.empty()) data.BrandHost = GetBrandHost();
  if (data.GeneratorMeta.empty()) data.GeneratorMeta = GetGeneratorMeta();
  // A bool cannot show that it was left unset, so the empty slug stands for the whole group. A
  // caller that sets EditionSlug must set IsPro and the three Has flags too, or they stay false.
  if (data.EditionSlug.empty()) {
    data.EditionSlug = kEditionSlug;
    data.IsPro = EditionIsPro();
    data.HasReports = EditionHasReports();
    data.HasBatchOps = EditionHasBatchOps();
    data.HasDingTalk = EditionHasDingTalk();
  }
  if (data.AdminBrandTitle.empty()) data.AdminBrandTitle = GetProductName();
  if (data.CopyrightMeta.empty()) data.CopyrightMeta = GetCopyrightMeta(data.EditionName);
  if (data.SiteName.empty() && cfg) data.SiteName = cfg->app.name;
  // Has to precede the next steps, since HTMLLang and the language switcher are both derived from
  // Locale.
  if (data.Locale.empty()) data.Locale = CurrentLocale();
  data.HTMLLang = HTMLLangAttr(data.Locale);
  // Only an absent list is filled; an empty list given by the caller stays empty.
  if (!data.AvailableLocales) data.AvailableLocales = AvailableLocaleOptions();
  applyLangSwitcher(data);
  std::string out;
  out.reserve(32 * 1024);
  // The text is collected in out and dropped on failure, so the caller gets a complete page or an
  // error.
  if (auto r = set->execute(out, name, templateDataValue(data)); !r) return std::unexpected(r.error());
  return out;
}

// ---- assets

std::vector<std::string> assetDiskCandidates(std::string_view path) {
  std::string p(platform::text::TrimSpace(path));
  // The query is no part of the file name. "/assets/app.css?x=1" leads to assets/app.css and then
  // template/default/assets/app.css, both under the project root.
  if (auto q = p.find('?'); q != std::string::npos) p.resize(q);
  if (p.empty()) return {};
  std::vector<std::string> out;
  auto add = [&](const std::string& rel) { out.push_back(underRoot(platform::http::cleanSlashPath(rel))); };
  if (p[0] == '/') add(p.substr(1));
  else add(p);
  if (p.starts_with("/assets/")) add("template/default/assets/" + p.substr(8));
  if (p.starts_with("assets/")) add("template/default/" + p);
  return out;
}

int64_t assetFileModTime(std::string_view path) {
  for (const auto& c : assetDiskCandidates(path)) {
    auto st = platform::fs::Stat(c);
    // The first candidate that exists and is not a directory decides. Nanoseconds are cut to whole
    // seconds, and 0 means that no file was found.
    if (st && !st->is_dir) return st->mtime_ns / 1000000000;
  }
  return 0;
}

std::string resolveAssetVersion(std::string_view path) {
  int64_t t = assetFileModTime(path);
  if (t > 0) return std::to_string(t);
  std::string v = kBuildVersion;
  // The "1" keeps the version parameter from being empty when there is neither a file time nor a
  // build version.
  return v.empty() ? "1" : v;
}

std::string AssetURL(std::string_view path) {
  std::string p(platform::text::TrimSpace(path));
  if (p.empty()) return "";
  bool hasQuery = p.find('?') != std::string::npos;
  // "/a.css" gets "?v=..." while "/a.css?x=1" gets "&v=...", which keeps the existing query valid.
  return p + (hasQuery ? "&" : "?") + "v=" + resolveAssetVersion(p);
}

// ---- plain text

std::string SanitizePlainText(std::string_view text) {
  std::string s(platform::text::TrimSpace(text));
  if (s.empty()) return "";
  // RE2 reads its input as UTF-8 by default, and a tag containing invalid bytes would not match
  // the patterns below.
  s = platform::view::toValidUTF8(s);
  static const RE2 script("(?is)<script[^>]*>.*?</script>");
  static const RE2 tag("(?i)<[^>]*>");
  // Scripts go first: once their tags were stripped, the code between them would remain as text.
  // "a<script>x()</script><b>c</b>" becomes "a<b>c</b>" and then "ac".
  RE2::GlobalReplace(&s, script, "");
  RE2::GlobalReplace(&s, tag, "");
  return std::string(platform::text::TrimSpace(s));
}

}  // namespace core

#include <cstdlib>

#include "platform/log/log.h"

namespace core {

void loadTemplatesOrExit() {
  if (auto r = ReloadTemplates(); !r) {
    platform::log::printf("模板加载失败: {}", r.error().message);
    // Flushed before the exit so that the reason is written out before the process ends with
    // status 1.
    platform::log::flush();
    std::exit(1);
  }
}

}  // namespace core
