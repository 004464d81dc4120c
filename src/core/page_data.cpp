/*
 * Assembles the data a page template sees and sends the rendered result. baseTemplateData gathers
 * settings, user, locale and brand values, then lets the page hooks fill in compliance, footer,
 * announcements, embeds, logo and favicon; the caller may adjust the result before handing it to
 * renderHTML. templateDataValue turns the same structure into the named values templates read. The
 * hooks and the user lookup are shared by the whole process behind one lock, and a page works on
 * its own copy of them.
 */
#include "core/page_data.h"

#include <mutex>
#include <shared_mutex>

#include "core/brand.h"
#include "core/config.h"
#include "core/edition.h"
#include "core/render.h"
#include "core/session.h"
#include "platform/fs/check_scope.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace core {

using platform::view::List;
using platform::view::Record;
using platform::view::Value;

// ---- values templates see

Value toValue(const UserInfo& u) {
  // The quoted names form the contract with the templates: renaming a C++ member changes nothing
  // for them, while renaming a string here breaks the templates that use it.
  Record r;
  r.add("UserID", u.UserID).add("Username", u.Username).add("Email", u.Email).add("Role", u.Role).add("IsAdmin", u.IsAdmin);
  return Value(std::move(r));
}

Value toValue(const FooterNavLink& l) {
  Record r;
  r.add("Stem", l.Stem).add("Label", l.Label).add("URL", l.URL).add("External", l.External);
  return Value(std::move(r));
}

Value toValue(const NavPublicAnnouncement& a) {
  Record r;
  r.add("ID", a.ID).add("Title", a.Title).add("NavTextColor", a.NavTextColor);
  return Value(std::move(r));
}

Value toValue(const LocaleOption& o) {
  Record r;
  // Passes two names for a field, such as "Code" and "code", so neither spelling can be dropped
  // without checking who reads it.
  r.add("Code", "code", o.Code).add("LabelKey", "labelKey", o.LabelKey).add("FlagURL", "flag", o.FlagURL);
  return Value(std::move(r));
}

Value toValue(const LangSwitcherOption& o) {
  Record r;
  r.add("Folder", o.Folder).add("Label", o.Label).add("FlagIconURL", o.FlagIconURL).add("URL", o.URL).add("Active", o.Active);
  return Value(std::move(r));
}

// Chooses toValue by the element type, so a new kind of list item needs its own overload. An empty
// vector becomes an empty list, not an empty Value.
template <typename T>
static Value listOf(const std::vector<T>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& it : items) l.push_back(toValue(it));
  return Value(std::move(l));
}

// Marks a string as markup instead of plain text. It is used for the custom head, the custom
// footer and the site page body, so whatever fills those fields decides what HTML the page
// contains.
static Value html(const std::string& s) { return Value::html(s); }

// The list is kept by hand: a member added to TemplateData stays invisible to templates until it
// is added here as well. The reserved size is just an allocation hint and sets no limit.
Value templateDataValue(const TemplateData& d) {
  Record r;
  r.fields.reserve(96);
  // An unset User or AvailableLocales becomes an empty Value, so a template can tell "nobody
  // signed in" from a user with blank fields.
  r.add("Title", d.Title).add("Keywords", d.Keywords).add("Description", d.Description)
      .add("CurrentPage", d.CurrentPage).add("Year", d.Year).add("Version", d.Version)
      .add("EditionName", d.EditionName).add("EditionSlug", d.EditionSlug).add("IsPro", d.IsPro)
      .add("AdminBrandTitle", d.AdminBrandTitle).add("HasReports", d.HasReports).add("HasBatchOps", d.HasBatchOps)
      .add("HasDingTalk", d.HasDingTalk).add("User", d.User ? toValue(*d.User) : Value())
      .add("Data", Value(d.Data)).add("Locale", d.Locale).add("HTMLLang", d.HTMLLang)
      .add("AvailableLocales", d.AvailableLocales ? listOf(*d.AvailableLocales) : Value())
      .add("LangSwitcherShow", d.LangSwitcherShow).add("LangSwitcherCookieName", d.LangSwitcherCookieName)
      .add("LangSwitcherCurrent", d.LangSwitcherCurrent).add("LangSwitcherCurrentLabel", d.LangSwitcherCurrentLabel)
      .add("LangSwitcherCurrentFlagIconURL", d.LangSwitcherCurrentFlagIconURL)
      .add("LangSwitcherOptions", listOf(d.LangSwitcherOptions)).add("SiteName", d.SiteName)
      .add("ProductName", d.ProductName).add("ProductCode", d.ProductCode).add("BrandTeam", d.BrandTeam)
      .add("BrandURL", d.BrandURL).add("ProductDetailURL", d.ProductDetailURL).add("BrandHost", d.BrandHost)
      .add("GeneratorMeta", d.GeneratorMeta).add("CopyrightMeta", d.CopyrightMeta).add("ErrorPath", d.ErrorPath)
      .add("CustomHeadHTML", html(d.CustomHeadHTML)).add("CustomFooterHTML", html(d.CustomFooterHTML))
      .add("ShowCustomFooterEmbed", d.ShowCustomFooterEmbed).add("FooterShowDevVersion", d.FooterShowDevVersion)
      .add("ShowComplianceFooter", d.ShowComplianceFooter).add("ShowCookieConsent", d.ShowCookieConsent)
      .add("ComplianceGDPRLink", d.ComplianceGDPRLink).add("ComplianceCCPALink", d.ComplianceCCPALink)
      .add("CookieConsentTitle", d.CookieConsentTitle).add("CookieConsentBody", d.CookieConsentBody)
      .add("FooterNavLinks", listOf(d.FooterNavLinks)).add("NavPublicAnnouncements", listOf(d.NavPublicAnnouncements))
      .add("SitePageTitle", d.SitePageTitle).add("SitePageBodyHTML", html(d.SitePageBodyHTML))
      .add("LogoType", d.LogoType).add("LogoURL", d.LogoURL).add("LogoText", d.LogoText).add("LogoIcon", d.LogoIcon)
      .add("LogoIconColor", d.LogoIconColor).add("LogoIconShape", d.LogoIconShape).add("LogoIconSize", d.LogoIconSize)
      .add("LogoFontSize", d.LogoFontSize).add("LogoTextColor", d.LogoTextColor).add("LogoCustom", d.LogoCustom)
      .add("LogoFormType", d.LogoFormType).add("LogoFormImage", d.LogoFormImage).add("LogoFormText", d.LogoFormText)
      .add("UserLogoType", d.UserLogoType).add("UserLogoURL", d.UserLogoURL).add("UserLogoText", d.UserLogoText)
      .add("UserLogoIcon", d.UserLogoIcon).add("UserLogoIconColor", d.UserLogoIconColor)
      .add("UserLogoIconShape", d.UserLogoIconShape).add("UserLogoIconSize", d.UserLogoIconSize)
      .add("UserLogoFontSize", d.UserLogoFontSize).add("UserLogoTextColor", d.UserLogoTextColor)
      .add("UserLogoConfigured", d.UserLogoConfigured).add("UserLogoFormType", d.UserLogoFormType)
      .add("UserLogoFormImage", d.UserLogoFormImage).add("UserLogoFormText", d.UserLogoFormText)
      .add("UserLogoFormIcon", d.UserLogoFormIcon).add("UserLogoFormIconColor", d.UserLogoFormIconColor)
      .add("UserLogoFormIconShape", d.UserLogoFormIconShape).add("UserLogoFormIconSize", d.UserLogoFormIconSize)
      .add("UserLogoFormFontSize", d.UserLogoFormFontSize).add("UserLogoFormTextColor", d.UserLogoFormTextColor)
      .add("FaviconHref", d.FaviconHref).add("FaviconType", d.FaviconType).add("FaviconURL", d.FaviconURL)
      .add("FaviconCustom", d.FaviconCustom);
  return Value(std::move(r));
}

// ---- hooks

namespace {

// Guards both g_hooks and g_userLookup.
std::shared_mutex g_hooksMu;
PageHooks g_hooks;  // empty members mean the default
SessionLookup g_userLookup;

// A text that is blank or equal to its own key counts as untranslated. Without a text for
// "footer.link_help", the label is the stem "help".
std::string footerLabel(const std::string& stem) {
  std::string key = "footer.link_" + stem;
  std::string v(platform::text::TrimSpace(T(key)));
  return v.empty() || v == key ? stem : v;
}

}  // namespace

// The order here is the order of the default footer links, and a stem doubles as the path of its
// page: "terms" links to "/terms".
const std::vector<std::string>& builtinPublicPageStems() {
  static const std::vector<std::string> stems = {"help", "terms", "privacy", "contact", "about"};
  return stems;
}

// Places the announcements link right after the help link: terms, help, about becomes terms, help,
// announcements, about. Without a help link it goes to the front, so an empty list ends up holding
// just this link.
std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::vector<FooterNavLink> links) {
  std::string label(platform::text::TrimSpace(T("footer.link_announcements")));
  if (label.empty() || label == "footer.link_announcements") label = "Announcements";
  FooterNavLink ann{"announcements", label, "/announcements", false};
  std::vector<FooterNavLink> out;
  bool placed = false;
  for (auto& l : links) {
    // Read before the move below, which leaves l.Stem unspecified.
    bool help = l.Stem == "help";
    out.push_back(std::move(l));
    if (help) {
      out.push_back(ann);
      placed = true;
    }
  }
  if (!placed) out.insert(out.begin(), ann);
  return out;
}

// The behaviour used where no hook is installed: no compliance texts, the built-in footer pages,
// no announcements, a text logo and the plain favicon.
PageHooks DefaultPageHooks() {
  PageHooks h;
  h.CompliancePublicViewForTemplate = [] { return CompliancePublicView{}; };
  h.ResolveFooterNavLinks = [] {
    std::vector<FooterNavLink> out;
    for (const auto& stem : builtinPublicPageStems()) out.push_back(FooterNavLink{stem, footerLabel(stem), "/" + stem, false});
    return out;
  };
  h.attachPublicNavAnnouncements = [](TemplateData&) {};
  h.ApplySiteEmbedToTemplate = [](TemplateData& d) {
    std::string page(platform::text::TrimSpace(d.CurrentPage));
    // Hides the custom footer on the page key "admin" and on keys beginning with "admin-". A key
    // such as "administration" matches neither test and keeps it.
    d.ShowCustomFooterEmbed = !(page == "admin" || page.starts_with("admin-"));
  };
  // Overwrites the site logo with the site name as text and clears the user-area logo, so values
  // left from earlier do not show through. The UserLogoForm fields are not touched.
  h.ApplyLogoToTemplate = [](TemplateData& d) {
    std::string name(platform::text::TrimSpace(d.SiteName));
    if (name.empty()) name = AppSiteName();
    d.LogoType = "text";
    d.LogoURL.clear();
    d.LogoText = name;
    d.LogoIcon.clear();
    d.LogoIconColor.clear();
    d.LogoIconShape.clear();
    // The same 28 and 16 that the logo normalisers give for sizes of zero or less.
    d.LogoIconSize = 28;
    d.LogoFontSize = 16;
    d.LogoTextColor.clear();
    d.LogoCustom = false;
    d.LogoFormType = "text";
    d.LogoFormImage.clear();
    d.LogoFormText = name;
    d.UserLogoType.clear();
    d.UserLogoURL.clear();
    d.UserLogoText.clear();
    d.UserLogoIcon.clear();
    d.UserLogoIconColor.clear();
    d.UserLogoIconShape.clear();
    d.UserLogoIconSize = 0;
    d.UserLogoFontSize = 0;
    d.UserLogoTextColor.clear();
    d.UserLogoConfigured = false;
  };
  h.ApplyFaviconToTemplate = [](TemplateData& d) {
    auto cfg = GetConfig();
    // A missing configuration counts as revision 0. A positive revision goes into the address, so
    // 3 gives "/favicon.ico?v=3" and a browser treats the changed icon as a new resource.
    int64_t rev = cfg ? cfg->app.favicon_revision : 0;
    d.FaviconHref = rev > 0 ? "/favicon.ico?v=" + std::to_string(rev) : "/favicon.ico";
    d.FaviconType = "image/x-icon";
    d.FaviconURL.clear();
    d.FaviconCustom = false;
  };
  return h;
}

// Replaces the whole set without merging: a hook left empty in the new set falls back to its
// default, even if one was installed before.
void SetPageHooks(PageHooks hooks) {
  std::unique_lock lk(g_hooksMu);
  g_hooks = std::move(hooks);
}

// An empty lookup returns pages to the plain session user.
void SetTemplateUserLookup(SessionLookup lookup) {
  std::unique_lock lk(g_hooksMu);
  g_userLookup = std::move(lookup);
}

// Copies the hooks and the lookup under the shared lock and fills the gaps with defaults. The
// caller runs them after the lock is released, so a slow hook does not hold up the setters, and a
// hook may call a setter without deadlock.
static PageHooks effectiveHooks(SessionLookup& lookup) {
  PageHooks def = DefaultPageHooks();
  std::shared_lock lk(g_hooksMu);
  lookup = g_userLookup;
  PageHooks h = g_hooks;
  if (!h.CompliancePublicViewForTemplate) h.CompliancePublicViewForTemplate = def.CompliancePublicViewForTemplate;
  if (!h.ResolveFooterNavLinks) h.ResolveFooterNavLinks = def.ResolveFooterNavLinks;
  if (!h.attachPublicNavAnnouncements) h.attachPublicNavAnnouncements = def.attachPublicNavAnnouncements;
  if (!h.ApplySiteEmbedToTemplate) h.ApplySiteEmbedToTemplate = def.ApplySiteEmbedToTemplate;
  if (!h.ApplyLogoToTemplate) h.ApplyLogoToTemplate = def.ApplyLogoToTemplate;
  if (!h.ApplyFaviconToTemplate) h.ApplyFaviconToTemplate = def.ApplyFaviconToTemplate;
  return h;
}

// ---- pages

TemplateData baseTemplateData(const platform::http::Request* r, std::string_view title, std::string_view pageKey,
                              std::optional<platform::view::Map> data) {
  platform::fs::CheckScope once;  // settings and language folder: checked once for the page
  SessionLookup lookup;
  // Taken once, so a page sees one consistent set even if the hooks are replaced meanwhile.
  PageHooks hooks = effectiveHooks(lookup);
  TemplateData d;
  d.EditionName = kEditionName;
  d.Title = std::string(title);
  d.Keywords = AppSiteKeywords();
  d.Description = AppSiteDescription();
  d.CurrentPage = std::string(pageKey);
  // Without a request the page is built with no user.
  if (r) {
    std::optional<UserInfo> u;
    // An installed lookup has the last word: when it finds nobody, the session is not tried as a
    // second source.
    if (lookup) {
      u = lookup(*r);
    } else if (auto s = GetSessionUser(*r)) {
      u = UserInfo{s->ID, s->Username, s->Email, s->Role, false};
    }
    if (u) {
      // Worked out from the role in both cases, so a value the lookup put in IsAdmin is
      // overwritten.
      u->IsAdmin = u->Role == 1;
      d.User = *u;
    }
  }
  // An omitted map becomes an empty one, so callers can add entries to d.Data straight away.
  d.Data = data ? std::move(*data) : platform::view::Map{};
  d.Locale = CurrentLocale();
  d.HTMLLang = HTMLLangAttr(d.Locale);
  d.AvailableLocales = AvailableLocaleOptions();
  d.SiteName = AppSiteName();
  d.ProductName = GetProductDisplayName();
  d.ProductCode = GetProductCode();
  d.BrandTeam = GetBrandTeam();
  d.BrandURL = GetOfficialLinkURL();
  d.ProductDetailURL = GetProductDetailURL();
  d.BrandHost = GetBrandHost();
  d.GeneratorMeta = GetGeneratorMeta();
  d.CopyrightMeta = GetCopyrightMeta("");
  d.IsPro = false;
  d.Version = kBuildVersion;
  d.FooterShowDevVersion = true;
  CompliancePublicView c = hooks.CompliancePublicViewForTemplate();
  d.ShowComplianceFooter = c.ShowComplianceFooter;
  d.ShowCookieConsent = c.ShowCookieConsent;
  d.ComplianceGDPRLink = c.GDPRLink;
  d.ComplianceCCPALink = c.CCPALink;
  d.CookieConsentTitle = c.CookieTitle;
  d.CookieConsentBody = c.CookieBody;
  // Added after the hook has run, whether custom or default. A custom footer hook should therefore
  // not supply the announcements link itself, or it would appear twice.
  d.FooterNavLinks = injectAnnouncementsFooterLink(hooks.ResolveFooterNavLinks());
  // These hooks come last because they read what is set above: the default embed hook looks at
  // CurrentPage and the default logo hook at SiteName. Moving them up would make them work on
  // blank values.
  hooks.attachPublicNavAnnouncements(d);
  hooks.ApplySiteEmbedToTemplate(d);
  hooks.ApplyLogoToTemplate(d);
  hooks.ApplyFaviconToTemplate(d);
  return d;
}

// HTMLLang is derived again from Locale, so a caller that changes the locale after
// baseTemplateData need not keep the two in step.
void renderHTML(platform::http::ResponseWriter& w, std::string_view name, TemplateData data, int status) {
  if (data.Locale.empty()) data.Locale = CurrentLocale();
  data.HTMLLang = HTMLLangAttr(data.Locale);
  if (!data.AvailableLocales) data.AvailableLocales = AvailableLocaleOptions();
  // The page is rendered completely before its status and body are written, so a template failure
  // can still be answered with a plain error. The details go to the log, and the client gets a
  // fixed text.
  auto out = Render(name, std::move(data));
  if (!out) {
    platform::log::printf("[render] {}", out.error().message);
    platform::http::error(w, "template error", 500);
    return;
  }
  // Headers set after the status are not sent.
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  w.write(*out);
}

void renderReadPage(platform::http::ResponseWriter& w, std::string_view name, TemplateData data, std::string_view what,
                    const std::optional<platform::Error>& readError) {
  if (readError) platform::log::printf("warn: {}: {}", what, readError->message);
  // Set on success too, so the template can test it without first checking that it exists. After a
  // failed read the page is still rendered, with status 500 and whatever data the caller had.
  data.Data["ReadFailed"] = platform::view::Value(readError.has_value());
  renderHTML(w, name, std::move(data), readError ? 500 : 200);
}

}  // namespace core
