#pragma once
// The data of every rendered page (TemplateData), the common page data of a
// request (baseTemplateData) and writing a page (renderHTML).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "platform/view/value.h"

namespace core {

struct UserInfo {
  int64_t UserID = 0;
  std::string Username;
  std::string Email;
  int Role = 0;  // 1 administrator, 2 user
  bool IsAdmin = false;
};

struct FooterNavLink {
  std::string Stem;
  std::string Label;
  std::string URL;
  bool External = false;
};

struct NavPublicAnnouncement {
  int64_t ID = 0;
  std::string Title;
  std::string NavTextColor;
};

// Field names are the names templates read. Trusted-HTML fields hold markup that
// the page inserts unescaped (set only from sanitised admin content).
struct TemplateData {
  std::string Title;
  std::string Keywords;
  std::string Description;
  std::string CurrentPage;
  int64_t Year = 0;
  std::string Version;
  std::string EditionName;
  std::string EditionSlug;
  bool IsPro = false;
  std::string AdminBrandTitle;
  bool HasReports = false;
  bool HasBatchOps = false;
  bool HasDingTalk = false;
  std::optional<UserInfo> User;
  platform::view::Map Data;
  std::string Locale;
  std::string HTMLLang;
  std::optional<std::vector<LocaleOption>> AvailableLocales;
  bool LangSwitcherShow = false;
  std::string LangSwitcherCookieName;
  std::string LangSwitcherCurrent;
  std::string LangSwitcherCurrentLabel;
  std::string LangSwitcherCurrentFlagIconURL;
  std::vector<LangSwitcherOption> LangSwitcherOptions;
  std::string SiteName;
  std::string ProductName;
  std::string ProductCode;
  std::string BrandTeam;
  std::string BrandURL;
  std::string ProductDetailURL;
  std::string BrandHost;
  std::string GeneratorMeta;
  std::string CopyrightMeta;
  std::string ErrorPath;
  std::string CustomHeadHTML;    // trusted HTML
  std::string CustomFooterHTML;  // trusted HTML
  bool ShowCustomFooterEmbed = false;
  bool FooterShowDevVersion = false;
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
  std::vector<FooterNavLink> FooterNavLinks;
  std::vector<NavPublicAnnouncement> NavPublicAnnouncements;
  std::string SitePageTitle;
  std::string SitePageBodyHTML;  // trusted HTML
  std::string LogoType;
  std::string LogoURL;
  std::string LogoText;
  std::string LogoIcon;
  std::string LogoIconColor;
  std::string LogoIconShape;
  int64_t LogoIconSize = 0;
  int64_t LogoFontSize = 0;
  std::string LogoTextColor;
  bool LogoCustom = false;
  std::string LogoFormType;
  std::string LogoFormImage;
  std::string LogoFormText;
  std::string UserLogoType;
  std::string UserLogoURL;
  std::string UserLogoText;
  std::string UserLogoIcon;
  std::string UserLogoIconColor;
  std::string UserLogoIconShape;
  int64_t UserLogoIconSize = 0;
  int64_t UserLogoFontSize = 0;
  std::string UserLogoTextColor;
  bool UserLogoConfigured = false;
  std::string UserLogoFormType;
  std::string UserLogoFormImage;
  std::string UserLogoFormText;
  std::string UserLogoFormIcon;
  std::string UserLogoFormIconColor;
  std::string UserLogoFormIconShape;
  int64_t UserLogoFormIconSize = 0;
  int64_t UserLogoFormFontSize = 0;
  std::string UserLogoFormTextColor;
  std::string FaviconHref;
  std::string FaviconType;
  std::string FaviconURL;
  bool FaviconCustom = false;
};

// The record templates see.
platform::view::Value templateDataValue(const TemplateData& d);
platform::view::Value toValue(const UserInfo& u);
platform::view::Value toValue(const FooterNavLink& l);
platform::view::Value toValue(const NavPublicAnnouncement& a);
platform::view::Value toValue(const LocaleOption& o);
platform::view::Value toValue(const LangSwitcherOption& o);

// ---- page hooks (filled by the site-content features; defaults until then)
struct CompliancePublicView {
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string GDPRLink;
  std::string CCPALink;
  std::string CookieTitle;
  std::string CookieBody;
};

struct PageHooks {
  std::function<CompliancePublicView()> CompliancePublicViewForTemplate;
  std::function<std::vector<FooterNavLink>()> ResolveFooterNavLinks;
  std::function<void(TemplateData&)> attachPublicNavAnnouncements;
  std::function<void(TemplateData&)> ApplySiteEmbedToTemplate;
  std::function<void(TemplateData&)> ApplyLogoToTemplate;
  std::function<void(TemplateData&)> ApplyFaviconToTemplate;
};

// The built-in behaviour: no compliance texts, the five built-in footer pages, no
// navigation announcements, no embed HTML, a text logo of the site name, the
// built-in favicon.
PageHooks DefaultPageHooks();
// Replaces the hooks; call at start-up, before requests. Empty members keep the default.
void SetPageHooks(PageHooks hooks);

// The announcements link placed after every "help" link, or first without one.
std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::vector<FooterNavLink> links);
// The five built-in public pages, in footer order.
const std::vector<std::string>& builtinPublicPageStems();

// ---- pages
// Replaces the signed-in user lookup (GetSessionUser by default); for tests.
using SessionLookup = std::function<std::optional<UserInfo>(const platform::http::Request&)>;
void SetTemplateUserLookup(SessionLookup lookup);

TemplateData baseTemplateData(const platform::http::Request* r, std::string_view title, std::string_view pageKey,
                              std::optional<platform::view::Map> data = std::nullopt);
// Renders the page with the given status; a failure logs "[render] <error>" and answers 500
// "template error".
void renderHTML(platform::http::ResponseWriter& w, std::string_view name, TemplateData data, int status = 200);
// Renders a page that shows what it read from the database. A failed read must not look like an
// empty list or a 0, which read as "none": with readError set, the error goes to the log under
// what, the page gets Data.ReadFailed to say so, and the answer is 500.
void renderReadPage(platform::http::ResponseWriter& w, std::string_view name, TemplateData data, std::string_view what,
                    const std::optional<platform::Error>& readError);

}  // namespace core
