/*
 * Serves the admin screen for public pages. A POST runs the one action named in its form, after
 * the admin check and a check that the expected fields arrived; a GET, or a POST that failed,
 * draws the whole screen from the stores. On success finish answers JSON to an AJAX request and a
 * 303 to everyone else, and the address it sends them to carries a flag such as saved=1, which the
 * next GET turns into the notice. On failure the message stays in error and is sent as JSON or
 * drawn in the page.
 */
#include "admin/site_pages_admin.h"

#include "admin/compliance.h"
#include "admin/public_pages.h"
#include "core/brand.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "platform/http/url.h"
#include "platform/text/decimal.h"
#include "platform/text/text.h"

namespace admin {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::text::TrimSpace;
using platform::view::Value;

// Both values are escaped, so neither can add a parameter of its own. The result already holds a
// "?", so callers append flags with "&": terms and en give
// /admin/site-pages?page=terms&content_lang=en.
std::string pageAddress(const std::string& stem, const std::string& lang) {
  return "/admin/site-pages?page=" + platform::http::queryEscape(stem) +
         "&content_lang=" + platform::http::queryEscape(lang);
}

Value navItemValue(const SitePageNavItem& n) {
  platform::view::Record r;
  r.add("Stem", n.Stem).add("Enabled", n.Enabled).add("Label", n.Label).add("URL", n.URL).add("Sort", n.Sort);
  return Value(std::move(r));
}

// The stores refuse input with fixed texts; the page shows them in its own language. Other texts
// (file system errors) pass as they are.
std::string shownError(const std::string& message) {
  // Texts are matched whole, so rewording one in a store without changing it here loses its
  // translation. The table is static and therefore holds keys; core::T looks up the wording on
  // each call.
  static const std::pair<std::string_view, const char*> known[] = {
      {"page stem is required", "admin.site_pages.err_stem_required"},
      {"page stem too long", "admin.site_pages.err_stem_too_long"},
      {"page stem must be lowercase letters, digits, hyphen; start with a letter", "admin.site_pages.err_stem_pattern"},
      {"page stem is reserved", "admin.site_pages.err_stem_reserved"},
      {"page stem already exists", "admin.site_pages.err_stem_exists"},
      {"label too long", "admin.site_pages.err_label_too_long"},
      {"custom page limit reached", "admin.site_pages.err_custom_limit"},
      {"not a custom page", "admin.site_pages.err_not_custom"},
      {"invalid public page stem", "admin.site_pages.err_invalid_stem"},
      {"unsafe url scheme", "admin.site_pages.err_url_scheme"},
      {"invalid external url", "admin.site_pages.err_url_external"},
      {"url path traversal denied", "admin.site_pages.err_url_traversal"},
      {"invalid url characters", "admin.site_pages.err_url_characters"},
      {"url must start with / or http(s)://", "admin.site_pages.err_url_start"},
      {"内容过长", "admin.site_pages.err_text_too_long"},
      {"正文不能为空", "admin.site_pages.err_body_empty"},
      {"正文过长", "admin.site_pages.err_body_too_long"},
  };
  for (const auto& [text, key] : known) {
    if (message == text) return core::T(key);
  }
  // Messages that are already translated, such as the one for unsupported compliance settings,
  // also leave here unchanged.
  return message;
}

// The 303 makes the browser fetch location with GET, so a reload does not post the form again. An
// empty ajaxRedirect leaves the redirect out of the JSON, as the plain saves do; reset, create and
// delete pass an address.
void finish(ResponseWriter& w, Request& r, const std::string& message, const std::string& ajaxRedirect,
            const std::string& location) {
  if (sitePagesAjaxOK(w, r, message, ajaxRedirect)) return;
  platform::http::redirect(w, r, location, 303);
}

// Apart from the selected stem and language, no posted field is put back here: after a refused
// save the form shows what the stores hold.
void render(ResponseWriter& w, Request& r, const std::string& stem, const std::string& lang,
            const std::string& notice, const std::string& error, int status = 200) {
  platform::view::Map d;
  ComplianceSettings c = LoadComplianceSettings();
  d["ActiveNav"] = "site_pages";
  // Must stay the same test as in the save_compliance action, or the screen would offer a form
  // whose save is refused.
  d["ShowComplianceAdmin"] = !core::IsKsTilvar();
  d["ComplianceEnabled"] = c.Enabled;
  d["ComplianceGDPRLink"] = c.GDPRLink;
  d["ComplianceGDPRTitle"] = c.GDPRTitle;
  d["ComplianceGDPRBody"] = c.GDPRBody;
  d["ComplianceCCPALink"] = c.CCPALink;
  d["ComplianceCCPATitle"] = c.CCPATitle;
  d["ComplianceCCPABody"] = c.CCPABody;
  d["ComplianceCookieTitle"] = c.CookieTitle;
  d["ComplianceCookieBody"] = c.CookieBody;
  PageContent content = EffectivePublicPageContent(lang, stem);
  d["AdminSitePageStem"] = stem;
  d["AdminSitePageLang"] = lang;
  d["AdminSitePageTitle"] = content[kPageTitleKey];
  d["AdminSitePageBody"] = content[kPageBodyKey];
  d["AdminSitePageHasOverlay"] = PublicPageOverlayConfigured(lang, stem);
  d["AdminSitePagePreviewURL"] = PublicPagePathForStem(stem) + "?wq_locale=" + platform::http::queryEscape(lang);
  d["AdminLocales"] = Value(core::SupportedLocales());
  platform::view::List nav;
  for (const auto& n : LoadSitePagesNav()) nav.push_back(navItemValue(n));
  d["AdminSitePageNav"] = Value(std::move(nav));
  std::vector<std::string> stems = AllEditablePublicPageStems();
  platform::view::Map defaults;
  for (const auto& s : stems) {
    // A custom page brings its own label. A stem without one takes its footer translation, so
    // about looks up footer.link_about.
    std::string label = CustomPublicPageLabel(s);
    std::string key = "footer.link_" + s;
    defaults[s] = label.empty() ? core::T(key) : label;
  }
  d["AdminSitePageNavDefault"] = Value(std::move(defaults));
  d["FlashNotice"] = notice;
  d["FlashError"] = error;
  d["Stems"] = Value(stems);
  d["AdminSitePageIsCustom"] = IsCustomPublicPageStem(stem);
  platform::view::List tabs;
  for (const auto& c2 : LoadSitePagesCustom()) {
    std::string label = TrimSpace(c2.Label);
    tabs.push_back(Value::map({{"stem", c2.Stem}, {"label", label.empty() ? c2.Stem : label}}));
  }
  d["AdminSitePageCustomTabs"] = Value(std::move(tabs));
  core::renderHTML(w, "admin/site_pages.html",
                   core::baseTemplateData(&r, core::T("admin.page.site_pages"), "admin", std::move(d)), status);
}

// The fields each form of the page always sends (check boxes aside). Any action other than
// the named ones saves the page's overlay, so its two fields are required there: a body
// without them (empty, or not the form at all) must not blank the page.
std::vector<std::string> requiredFields(const std::string& action) {
  if (action == "reset" || action == "create_custom" || action == "delete_custom") return {};
  if (action == "save_compliance")
    return {"compliance_gdpr_link", "compliance_gdpr_title", "compliance_gdpr_body", "compliance_ccpa_link",
            "compliance_ccpa_title", "compliance_ccpa_body", "compliance_cookie_title", "compliance_cookie_body"};
  if (action != "save_nav") return {"field_page_title", "field_page_body"};
  // Built from the stem list at the time of the POST, the same list parseAdminSitePagesNavForm
  // walks. Five built-in and two custom stems give 21 names. If a page was created after the form
  // was drawn, its fields are absent and the form counts as incomplete.
  std::vector<std::string> names;
  for (const auto& s : AllEditablePublicPageStems())
    for (const char* field : {"nav_label_", "nav_url_", "nav_sort_"}) names.push_back(field + s);
  return names;
}

}  // namespace

// The address wins over the form, and the form is looked at only for a POST. An unknown stem in
// the address becomes about at once; the form's stem is then not tried.
std::pair<std::string, std::string> parseAdminSitePageQuery(Request& r) {
  bool post = r.method == "POST";
  std::string stem = TrimSpace(r.query().get("page"));
  if (stem.empty() && post) stem = TrimSpace(r.postFormValue("page"));
  if (stem.empty() || !IsPublicPageOverlayStem(stem)) stem = "about";
  std::string lang = TrimSpace(r.query().get("content_lang"));
  if (lang.empty() && post) lang = TrimSpace(r.postFormValue("content_lang"));
  if (lang.empty()) lang = core::CurrentLocale();
  lang = core::NormalizeLocale(lang);
  // Tested a second time because a code that is not empty can still normalise to nothing.
  if (lang.empty()) lang = core::FallbackLocale();
  return {stem, lang};
}

// Walks the server's own stem list, so posted fields for other stems are ignored and the items
// come out in list order. Label and address are only trimmed here.
std::vector<SitePageNavItem> parseAdminSitePagesNavForm(Request& r) {
  std::vector<SitePageNavItem> out;
  auto stems = AllEditablePublicPageStems();
  for (std::size_t i = 0; i < stems.size(); ++i) {
    const std::string& s = stems[i];
    SitePageNavItem it;
    it.Stem = s;
    it.Enabled = r.postFormValue("nav_enabled_" + s) == "1";
    it.Label = TrimSpace(r.postFormValue("nav_label_" + s));
    it.URL = TrimSpace(r.postFormValue("nav_url_" + s));
    // A missing or unreadable number falls back to the position times ten: 10 for the first stem,
    // 30 for the third.
    it.Sort = platform::text::ParseDecimal(TrimSpace(r.postFormValue("nav_sort_" + s))).value_or(static_cast<int64_t>(i + 1) * 10);
    out.push_back(std::move(it));
  }
  return out;
}

bool sitePagesAjaxOK(ResponseWriter& w, Request& r, const std::string& message, const std::string& redirect) {
  if (!core::adminIsAjax(r)) return false;
  platform::json::Json j = {{"message", message}, {"success", true}};
  if (!TrimSpace(redirect).empty()) j["redirect"] = redirect;
  core::writeJSON(w, 200, j);
  return true;
}

// The failure is told by success being false in the body; the HTTP status stays 200, so a client
// must read the body.
bool sitePagesAjaxErr(ResponseWriter& w, Request& r, const std::string& message) {
  if (!core::adminIsAjax(r)) return false;
  core::jsonMsg(w, 200, false, message);
  return true;
}

void HandleAdminSitePages(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  std::string error;
  if (r.method == "POST") {
    if (auto parsed = r.parseForm(); !parsed) {
      error = core::T("admin.site_pages.flash_parse");
    } else {
      // Comes after parseForm, because a POST may carry the page and the language in its body.
      auto [stem, lang] = parseAdminSitePageQuery(r);
      std::string base = pageAddress(stem, lang);
      std::string action = r.postFormValue("action");
      std::vector<std::string> required = requiredFields(action);
      // Answers like the error path at the end of the handler, but with the status the form check
      // chooses.
      auto refuse = [&](ResponseWriter& out, int status, std::string_view message) {
        if (core::adminIsAjax(r)) return core::jsonMsg(out, status, false, message);
        render(out, r, stem, lang, "", std::string(message), status);
      };
      // Must run before the first action: the branches read an absent field as empty text, so
      // save_nav would hand the store blank labels and disabled links.
      if (core::refuseIncompleteForm(r, w, {required.begin(), required.end()}, refuse)) return;
      platform::Result<void> res;
      if (action == "reset") {
        res = DeletePublicPageOverlay(lang, stem);
        if (res) return finish(w, r, core::T("admin.site_pages.flash_reset"), base + "&reset=1", base + "&reset=1");
      } else if (action == "save_nav") {
        res = SaveSitePagesNav(parseAdminSitePagesNavForm(r));
        if (res) return finish(w, r, core::T("admin.site_pages.flash_nav_saved"), "", base + "&nav_saved=1");
      } else if (action == "create_custom") {
        res = CreateCustomPublicPage(r.postFormValue("custom_stem"), r.postFormValue("custom_label"), lang);
        if (res) {
          // The address needs the normalised stem: typed text that differs from the stored stem
          // would not be recognised and would open about. The flag stands before the "#" because
          // browsers do not send the fragment to the server.
          std::string to = pageAddress(normalizeCustomStem(r.postFormValue("custom_stem")), lang) +
                           "&custom_created=1#sd-sitepages-public";
          return finish(w, r, core::T("admin.site_pages.flash_custom_created"), to, to);
        }
      } else if (action == "delete_custom") {
        // Here the posted page wins over the address, the reverse of parseAdminSitePageQuery, and
        // an unknown stem reaches the store instead of turning into about.
        std::string target = TrimSpace(r.postFormValue("page"));
        res = DeleteCustomPublicPage(target.empty() ? stem : target);
        if (res) {
          // The deleted stem can no longer be selected, so the address names another page.
          std::string to = pageAddress("terms", lang) + "&custom_deleted=1#sd-sitepages-public";
          return finish(w, r, core::T("admin.site_pages.flash_custom_deleted"), to, to);
        }
      } else if (action == "save_compliance") {
        if (core::IsKsTilvar()) {
          res = platform::fail(core::T("admin.site_pages.flash_compliance_unsupported"));
        } else {
          // The eight texts go in by position and look alike to the compiler, so a swapped pair
          // would not be noticed when building.
          res = SaveComplianceSettings(ParseComplianceSettingsFromForm(
              r.postFormValue("compliance_enabled") == "1", r.postFormValue("compliance_gdpr_link"),
              r.postFormValue("compliance_gdpr_title"), r.postFormValue("compliance_gdpr_body"),
              r.postFormValue("compliance_ccpa_link"), r.postFormValue("compliance_ccpa_title"),
              r.postFormValue("compliance_ccpa_body"), r.postFormValue("compliance_cookie_title"),
              r.postFormValue("compliance_cookie_body")));
        }
        if (res) return finish(w, r, core::T("admin.site_pages.flash_compliance_saved"), "", base + "&compliance_saved=1");
      } else {
        // A new action needs its own branch above and its own case in requiredFields; without them
        // it ends here and is taken as page text.
        res = SavePublicPageOverlay(lang, stem,
                                    {{kPageTitleKey, r.postFormValue("field_page_title")},
                                     {kPageBodyKey, r.postFormValue("field_page_body")}});
        if (res) return finish(w, r, core::T("admin.site_pages.flash_saved"), "", base + "&saved=1");
      }
      // Each branch returns on success, so res holds an error whenever this line is reached.
      error = shownError(res.error().message);
    }
    if (sitePagesAjaxErr(w, r, error)) return;
  }
  auto [stem, lang] = parseAdminSitePageQuery(r);
  std::string notice;
  // Flags count only outside a POST, so a form sent to an address that still carries saved=1 does
  // not show an old success beside its new error.
  if (r.method != "POST") {
    const std::pair<const char*, const char*> flags[] = {
        {"saved", "admin.site_pages.flash_saved"},
        {"reset", "admin.site_pages.flash_reset"},
        {"nav_saved", "admin.site_pages.flash_nav_saved"},
        {"compliance_saved", "admin.site_pages.flash_compliance_saved"},
        {"custom_created", "admin.site_pages.flash_custom_created"},
        {"custom_deleted", "admin.site_pages.flash_custom_deleted"},
    };
    // The first flag in table order wins: with both reset=1 and saved=1 the notice is the one for
    // saved.
    for (const auto& [q, key] : flags) {
      if (r.query().get(q) == "1") {
        notice = core::T(key);
        break;
      }
    }
  }
  render(w, r, stem, lang, notice, error);
}

}  // namespace admin
