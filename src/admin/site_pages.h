#pragma once
// Custom public pages and the footer navigation: cache/site_pages_custom.json and
// cache/site_pages_nav.json, each loaded once on first use, held behind a read/write lock
// and handed out as copies. A change writes the file first and swaps the list after.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_data.h"
#include "platform/result.h"

namespace admin {

struct SitePageCustomItem {
  std::string Stem;
  std::string Label;
  int64_t Sort = 0;
};

struct SitePageNavItem {
  std::string Stem;
  bool Enabled = false;
  std::string Label;
  std::string URL;
  int64_t Sort = 0;
};

inline constexpr int kMaxCustomPages = 20;

std::string normalizeCustomStem(std::string_view stem);
platform::Result<void> ValidateCustomPublicPageStem(std::string_view stem);
std::vector<SitePageCustomItem> LoadSitePagesCustom();
bool IsCustomPublicPageStem(std::string_view stem);
// The five built-in stems, then the custom stems in list order.
std::vector<std::string> AllEditablePublicPageStems();
std::string CustomPublicPageLabel(std::string_view stem);
platform::Result<void> CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view locale);
platform::Result<void> DeleteCustomPublicPage(std::string_view stem);
platform::Result<void> persistSitePagesCustom(std::vector<SitePageCustomItem> items);

std::vector<SitePageNavItem> LoadSitePagesNav();
platform::Result<void> SaveSitePagesNav(std::vector<SitePageNavItem> items);
std::vector<SitePageNavItem> defaultSitePageNavItems();
platform::Result<std::string> normalizeSitePageNavURL(std::string_view address, std::string_view stem);
platform::Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items);
std::string defaultFooterLabel(std::string_view stem);
// The footer links of the enabled nav items, in list order.
std::vector<core::FooterNavLink> ResolveFooterNavLinks();

// Forgets both lists so the next use reads the files again (tests).
void resetSitePagesForTest();

}  // namespace admin
