/*
 * Shows and saves the site-wide settings for a signed-in admin. A GET fills the form from the
 * current configuration and puts defaults where a text is blank. A POST goes through
 * answerSettingsSave, which is handed saveAdminSystemSettings as the step that checks and stores.
 * That step stops at the first bad field before anything is written, then saves the configuration
 * and after it the logo fields.
 */
#include "admin/system_settings.h"

#include "admin/logo_files.h"
#include "admin/settings_pages.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "platform/text/text.h"
#include "platform/text/url.h"
#include "platform/text/utf8.h"
#include "user/oauth_status.h"

namespace admin {

namespace txt = platform::text;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::view::Map;
using platform::view::Record;
using platform::view::Value;

void attachAdminOAuthBindData(Map& data, int64_t userID, const Request& r) {
  user::attachOAuthBindPageData(&data, userID, &r);
}

// Name, keywords, description and site address are overwritten even with blank text, so the caller
// has to check them first. An unset footer flag, an empty default language or an empty language
// list leaves the stored value alone; saveAdminSystemSettings does not set the footer flag.
platform::Result<void> SaveSiteSystemSettings(const SiteSystemSettings& s) {
  return core::UpdateAndSave([&](core::Config& c) -> platform::Result<void> {
    c.app.name = txt::TrimSpace(s.name);
    c.app.keywords = txt::TrimSpace(s.keywords);
    c.app.description = txt::TrimSpace(s.description);
    c.app.register_enabled = s.registerEnabled;
    c.admin.site_url = txt::TrimSpace(s.siteURL);
    if (s.footerShowDevVersion) c.app.footer_show_dev_version = *s.footerShowDevVersion;
    if (!s.languageDefault.empty()) c.language.default_ = s.languageDefault;
    c.language.enable_switch = s.enableSwitch;
    if (!s.available.empty()) c.language.available = s.available;
    return {};
  });
}

platform::Result<void> saveAdminSystemSettings(Request& r) {
  auto field = [&](const char* k) { return txt::TrimSpace(r.formValue(k)); };
  SiteSystemSettings s;
  s.name = field("app_name");
  s.keywords = field("app_keywords");
  s.description = field("app_description");
  std::string url = field("admin_site_url");
  if (s.name.empty()) return platform::fail(core::T("admin.system.err_name_required"));
  // Limits count characters, not bytes: 64 Chinese characters pass although they take 192 bytes in
  // UTF-8.
  if (txt::RuneCount(s.name) > 64) return platform::fail(core::T("admin.system.err_name_long"));
  if (txt::RuneCount(s.keywords) > 256) return platform::fail(core::T("admin.system.err_kw_long"));
  if (txt::RuneCount(s.description) > 512) return platform::fail(core::T("admin.system.err_desc_long"));
  if (url.empty()) return platform::fail(core::T("admin.system.err_url_required"));
  auto parsed = txt::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return platform::fail(core::T("admin.system.err_url_scheme"));
  }
  // The trailing slash goes, so a path such as /help can be appended without doubling it.
  s.siteURL = std::string(txt::TrimRightChar(url, '/'));
  s.registerEnabled = r.formValue("register_enabled") == "1";
  s.languageDefault = core::NormalizeLocale(r.formValue("language_default"));
  if (s.languageDefault.empty() || !core::LanguagePackExists(s.languageDefault)) {
    return platform::fail(core::T("admin.settings.lang_missing"));
  }
  s.enableSwitch = r.formValue("language_enable_switch") == "1";
  // Not a form field: a save stores the locales supported at that moment.
  s.available = core::SupportedLocales();
  if (auto saved = SaveSiteSystemSettings(s); !saved) return saved;
  // A separate second step: if it fails, the settings saved just before stay saved.
  return saveLogoFieldsFromRequest(r);
}

namespace {

void renderSystemPage(Request& r, ResponseWriter& w, const core::SessionUser& admin) {
  auto cfg = core::GetConfig();
  Map data;
  data["ActiveNav"] = Value("settings_system");
  std::string name = cfg ? txt::TrimSpace(cfg->app.name) : "";
  std::string kw = cfg ? txt::TrimSpace(cfg->app.keywords) : "";
  std::string desc = cfg ? txt::TrimSpace(cfg->app.description) : "";
  // A blank setting is shown as its default, so saving the untouched form stores that default as
  // the site's own value. The same holds for keywords and description.
  data["AppName"] = Value(name.empty() ? core::AppSiteName() : name);
  data["AppKeywords"] = Value(kw.empty() ? core::AppSiteKeywords() : kw);
  data["AppDescription"] = Value(desc.empty() ? core::AppSiteDescription() : desc);
  data["SiteURL"] = Value(cfg ? cfg->admin.site_url : "");
  data["RegisterEnabled"] = Value(cfg ? cfg->app.IsRegisterEnabled() : true);
  data["FooterShowDevVersion"] = Value(cfg ? cfg->app.IsFooterShowDevVersion() : true);
  data["AdminUsername"] = Value(cfg ? cfg->admin.username : "");
  data["ProductCode"] = Value(core::GetProductCode());
  data["ProductName"] = Value(core::GetProductDisplayName());
  data["BrandTeam"] = Value(core::GetBrandTeam());
  data["BrandURL"] = Value(core::GetOfficialLinkURL());
  data["CoreConfigPath"] = Value("config.json");
  std::string active = cfg ? core::NormalizeLocale(cfg->language.default_) : "";
  // A missing or blank language setting takes the site's default locale, and the list of packs
  // below is built for that one.
  if (cfg == std::nullopt || txt::TrimSpaceView(cfg->language.default_).empty()) active = core::SiteDefaultLocale();
  platform::view::List packs;
  for (const auto& p : core::ListLanguagePackInfos(active)) {
    Record rec;
    rec.add("Code", p.Code).add("NativeName", p.NativeName).add("FlagIconURL", p.FlagIconURL).add("Active", p.Active);
    packs.emplace_back(std::move(rec));
  }
  data["LanguagePacks"] = Value(std::move(packs));
  data["LanguageEnableSwitch"] = Value(cfg ? cfg->language.enable_switch : false);
  attachAdminOAuthBindData(data, admin.ID, r);
  core::TemplateData page = core::baseTemplateData(&r, core::T("admin.page.settings_system"), "admin", std::move(data));
  // Set after baseTemplateData so that its value is replaced. It is on for this page whatever the
  // setting says; the stored setting travels in data under the same name.
  page.FooterShowDevVersion = true;
  core::renderHTML(w, "admin/settings_system.html", std::move(page));
}

}  // namespace

void HandleAdminSettingsSystem(Request& r, ResponseWriter& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  if (r.method != "POST") return renderSystemPage(r, w, *admin);
  // register_enabled and language_enable_switch are not in this list: they read as off when
  // absent, which is how an unticked box arrives. A new text field belongs both here and in
  // saveAdminSystemSettings.
  answerSettingsSave(r, w,
                     {"app_name", "admin_site_url", "app_keywords", "app_description", "language_default",
                      "logo_type", "logo", "logo_icon", "logo_icon_shape", "logo_icon_color", "logo_text_color",
                      "logo_icon_size", "logo_font_size", "user_logo_type", "user_logo", "user_logo_icon",
                      "user_logo_icon_shape", "user_logo_icon_color", "user_logo_text_color", "user_logo_icon_size",
                      "user_logo_font_size"},
                     saveAdminSystemSettings, "admin.msg.system_saved", "/admin/settings/system");
}

// Both routes share one handler, which branches on the method; only the POST, which brings a form,
// is wrapped in formOnly.
void registerSystemSettingsRoutes(platform::http::Router& rt) {
  rt.handle("GET /admin/settings/system", HandleAdminSettingsSystem);
  rt.handle("POST /admin/settings/system", core::formOnly(HandleAdminSettingsSystem));
}

}  // namespace admin
