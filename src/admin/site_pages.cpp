/*
 * Maintains the list of custom public pages and the footer navigation that orders and labels them
 * together with the built-in ones. Each list is read from its JSON file on first use and then
 * served as a copy from memory; a change writes the file first and swaps the memory after. The
 * navigation is rebuilt from the built-in and custom stems whenever it is normalized, so a custom
 * page must be in its own list before its navigation item can be kept. Changes run under
 * g_changeMu, which the functions ending in Locked expect to be held, and the two shared locks are
 * never held together.
 */
#include "admin/site_pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "admin/public_pages.h"
#include "core/brand.h"
#include "core/i18n.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/text/url.h"
#include "platform/text/utf8.h"

namespace admin {

namespace {

using platform::text::TrimSpace;

constexpr const char* kCustomFile = "cache/site_pages_custom.json";
constexpr const char* kNavFile = "cache/site_pages_nav.json";

// Each shared mutex guards the optional declared after it. An unset optional means the file has
// not been read yet, while an empty list is a loaded result and is not read again.
std::shared_mutex g_customMu;
std::optional<std::vector<SitePageCustomItem>> g_custom;
std::shared_mutex g_navMu;
std::optional<std::vector<SitePageNavItem>> g_nav;
std::mutex g_changeMu;  // one change at a time, from reading the lists to swapping them

// A new custom page is linked at "/" plus its stem, so these names are refused. Loading applies
// the same check: adding a word here makes an existing page of that name drop out of the list at
// the next load.
const std::unordered_set<std::string>& reservedCustomPageStems() {
  static const std::unordered_set<std::string> s = {
      "admin",   "api",      "login",     "register", "logout",        "install", "static",  "template",
      "assets",  "cache",    "data",      "language", "filestore",     "announcements", "search", "user",
      "users",   "share",    "oauth",     "captcha",  "monitors",      "dashboard",     "favicon.ico",
      "robots.txt", "sitemap.xml", "widget", "sdk",   "health",        "status",  "help",    "terms",
      "privacy", "contact",  "about"};
  return s;
}

// Cuts after n whole characters, so a multi-byte one is never split: "éa" cut to 1 keeps the two
// bytes of "é".
std::string cutRunes(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += platform::text::DecodeRune(s, i).size;
    ++count;
  }
  return s.substr(0, i);
}

template <typename T>
void sortBySortThenStem(std::vector<T>& v) {
  // Equal sort numbers are settled by stem, which keeps the order the same from one load to the
  // next.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if (a.Sort != b.Sort) return a.Sort < b.Sort;
    return a.Stem < b.Stem;
  });
}

// Some editors put a UTF-8 byte order mark before the text, which is not part of JSON.
std::string_view skipBOM(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s; }

platform::Result<void> writeItemsFile(const char* path, const platform::json::OrderedJson& items) {
  platform::json::OrderedJson doc = platform::json::OrderedJson::object();
  doc["items"] = items;
  if (auto r = platform::fs::MkdirAll("cache", 0755); !r) return r;
  return platform::fs::WriteFileAtomic(path, platform::json::MarshalIndent(doc, "", "  "), 0644);
}

// The "items" array of a list file, or nullopt when the file is missing, damaged or has none.
std::optional<platform::json::OrderedJson> readItems(const char* path) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = platform::json::Parse(skipBOM(*text));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("items");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  return *it;
}

// Bad entries are left out one by one and the rest still load. Stems are normalized before the
// duplicate test, so "Docs" after "docs" is dropped: the first one wins. An overlong label is
// shortened here, whereas creating a page refuses it.
std::vector<SitePageCustomItem> loadCustomFromDisk() {
  std::vector<SitePageCustomItem> out;
  auto items = readItems(kCustomFile);
  if (!items) return out;
  std::unordered_set<std::string> seen;
  for (const auto& j : *items) {
    SitePageCustomItem it;
    platform::json::Fields f(j, "SitePageCustomItem");
    f.get("stem", it.Stem).get("label", it.Label).get("sort", it.Sort);
    if (!f.result()) continue;
    it.Stem = normalizeCustomStem(it.Stem);
    if (!ValidateCustomPublicPageStem(it.Stem) || !seen.insert(it.Stem).second) continue;
    it.Label = cutRunes(TrimSpace(it.Label), 64);
    out.push_back(std::move(it));
  }
  sortBySortThenStem(out);
  return out;
}

// Returns a copy that the caller may change freely. The file is read without a lock, so two
// threads may both read it.
std::vector<SitePageCustomItem> customList() {
  {
    std::shared_lock lk(g_customMu);
    if (g_custom) return *g_custom;
  }
  auto loaded = loadCustomFromDisk();
  std::unique_lock lk(g_customMu);
  // Checked again because another thread may have loaded or saved a list meanwhile; that one is
  // kept and this older read is thrown away.
  if (!g_custom) g_custom = std::move(loaded);
  return *g_custom;
}

// Built-in stems come first, then the custom ones in list order. Callers depend on this to find
// the custom item for index i at i minus the built-in count.
std::vector<std::string> editableStems(const std::vector<SitePageCustomItem>& custom) {
  std::vector<std::string> stems = core::builtinPublicPageStems();
  for (const auto& c : custom) stems.push_back(c.Stem);
  return stems;
}

// Stricter than the custom list: one unreadable entry, or one that normalization refuses, replaces
// the whole navigation with the defaults. The file itself is left alone.
std::vector<SitePageNavItem> loadNavFromDisk() {
  auto items = readItems(kNavFile);
  if (!items) return defaultSitePageNavItems();
  std::vector<SitePageNavItem> list;
  for (const auto& j : *items) {
    SitePageNavItem it;
    platform::json::Fields f(j, "SitePageNavItem");
    f.get("stem", it.Stem).get("enabled", it.Enabled).get("label", it.Label).get("url", it.URL).get("sort", it.Sort);
    if (!f.result()) return defaultSitePageNavItems();
    list.push_back(std::move(it));
  }
  auto norm = normalizeSitePageNavItems(list);
  return norm ? *norm : defaultSitePageNavItems();
}

// Works like customList, with the same second check so that a list saved during the read is not
// overwritten.
std::vector<SitePageNavItem> navList() {
  {
    std::shared_lock lk(g_navMu);
    if (g_nav) return *g_nav;
  }
  // Reads the custom list (its own lock) before taking the nav lock, never the other way.
  auto loaded = loadNavFromDisk();
  std::unique_lock lk(g_navMu);
  if (!g_nav) g_nav = std::move(loaded);
  return *g_nav;
}

// The caller holds g_changeMu. Items are stored in the order given, neither checked nor sorted; a
// created page keeps the list in order because it gets the highest sort number. If the write
// fails, memory keeps the old list.
platform::Result<void> persistCustomLocked(std::vector<SitePageCustomItem> items) {
  platform::json::OrderedJson arr = platform::json::OrderedJson::array();
  for (const auto& c : items) {
    platform::json::OrderedJson o = platform::json::OrderedJson::object();
    o["stem"] = c.Stem;
    o["label"] = c.Label;
    o["sort"] = c.Sort;
    arr.push_back(std::move(o));
  }
  if (auto r = writeItemsFile(kCustomFile, arr); !r) return r;
  std::unique_lock lk(g_customMu);
  g_custom = std::move(items);
  return {};
}

// The caller holds g_changeMu. Normalization comes first and reads the custom list, so one refused
// item stops the save before the file is written, and items of unlisted pages fall away.
platform::Result<void> saveNavLocked(const std::vector<SitePageNavItem>& items) {
  auto norm = normalizeSitePageNavItems(items);
  if (!norm) return std::unexpected(norm.error());
  platform::json::OrderedJson arr = platform::json::OrderedJson::array();
  for (const auto& n : *norm) {
    platform::json::OrderedJson o = platform::json::OrderedJson::object();
    o["stem"] = n.Stem;
    o["enabled"] = n.Enabled;
    o["label"] = n.Label;
    o["url"] = n.URL;
    o["sort"] = n.Sort;
    arr.push_back(std::move(o));
  }
  if (auto r = writeItemsFile(kNavFile, arr); !r) return r;
  std::unique_lock lk(g_navMu);
  g_nav = std::move(*norm);
  return {};
}

}  // namespace

std::string normalizeCustomStem(std::string_view stem) { return platform::text::ToLower(TrimSpace(stem)); }

// Checks the normalized form, so " Help " is tested as "help" and refused as reserved. The pattern
// asks for 2 to 32 characters; the separate length test before it only gives long stems a message
// of their own.
platform::Result<void> ValidateCustomPublicPageStem(std::string_view stem) {
  static const RE2 pattern("^[a-z][a-z0-9-]{1,31}$");
  std::string s = normalizeCustomStem(stem);
  if (s.empty()) return platform::fail("page stem is required");
  if (platform::text::RuneCount(s) > 32) return platform::fail("page stem too long");
  if (!RE2::FullMatch(s, pattern))
    return platform::fail("page stem must be lowercase letters, digits, hyphen; start with a letter");
  if (reservedCustomPageStems().contains(s)) return platform::fail("page stem is reserved");
  return {};
}

std::vector<SitePageCustomItem> LoadSitePagesCustom() { return customList(); }

bool IsCustomPublicPageStem(std::string_view stem) {
  std::string s = normalizeCustomStem(stem);
  if (s.empty()) return false;
  for (const auto& c : customList())
    if (c.Stem == s) return true;
  return false;
}

std::vector<std::string> AllEditablePublicPageStems() { return editableStems(customList()); }

// Gives a blank text if the stem is not a custom page, and the stem itself if the page has no
// label.
std::string CustomPublicPageLabel(std::string_view stem) {
  std::string s = normalizeCustomStem(stem);
  for (const auto& c : customList()) {
    if (c.Stem != s) continue;
    std::string label = TrimSpace(c.Label);
    return label.empty() ? c.Stem : label;
  }
  return "";
}

// Records the page in the custom list, then in the navigation, and last writes its first title and
// body for a single locale. An error from that last step is returned with the page already listed.
platform::Result<void> CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view locale) {
  std::string s = normalizeCustomStem(stem);
  if (auto r = ValidateCustomPublicPageStem(s); !r) return r;
  std::string l = TrimSpace(label);
  if (l.empty()) l = s;
  if (platform::text::RuneCount(l) > 64) return platform::fail("label too long");
  {
    std::lock_guard change(g_changeMu);
    auto list = customList();
    if (list.size() >= static_cast<std::size_t>(kMaxCustomPages)) return platform::fail("custom page limit reached");
    // Starts at the sort number that the last built-in page has by default. With 5 built-in pages
    // that is 50, so the first custom page gets 60 and the next 70.
    int64_t top = 10 * static_cast<int64_t>(core::builtinPublicPageStems().size());
    for (const auto& c : list) {
      if (c.Stem == s) return platform::fail("page stem already exists");
      top = std::max(top, c.Sort);
    }
    SitePageCustomItem item{s, l, top + 10};
    list.push_back(item);
    if (auto r = persistCustomLocked(list); !r) return r;
    // If the navigation was not loaded before, this call already includes the new page. The item
    // added below then counts as a duplicate, and normalization keeps the later one.
    auto nav = navList();
    nav.push_back(SitePageNavItem{s, true, l, "/" + s, item.Sort});
    (void)saveNavLocked(nav);  // a failure leaves the page with a default nav item
  }
  std::string loc = core::NormalizeLocale(locale);
  if (loc.empty()) loc = core::GetDefaultLocale();
  return SavePublicPageOverlay(loc, s, {{kPageTitleKey, l}, {kPageBodyKey, "<p></p>"}});
}

platform::Result<void> DeleteCustomPublicPage(std::string_view stem) {
  std::string s = normalizeCustomStem(stem);
  std::lock_guard change(g_changeMu);
  auto list = customList();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.Stem == s; });
  // Built-in pages are refused here too unless the custom list holds their stem.
  if (s.empty() || it == list.end()) return platform::fail("not a custom page");
  list.erase(it);
  if (auto r = persistCustomLocked(list); !r) return r;
  auto nav = navList();
  std::erase_if(nav, [&](const auto& n) { return n.Stem == s; });
  (void)saveNavLocked(nav);
  std::error_code ec;
  // The page may have one file in each subdirectory. If the directory cannot be opened, ec is set
  // and the loop has nothing to visit; a file that is not there is no error for remove.
  for (const auto& e : std::filesystem::directory_iterator("cache/public_pages", ec)) {
    std::error_code ignored;
    if (e.is_directory(ignored)) std::filesystem::remove(e.path() / (s + ".json"), ignored);
  }
  return {};
}

// Takes g_changeMu, which is not recursive, so it must not be called by code that already holds
// it. The same goes for SaveSitePagesNav.
platform::Result<void> persistSitePagesCustom(std::vector<SitePageCustomItem> items) {
  std::lock_guard change(g_changeMu);
  return persistCustomLocked(std::move(items));
}

std::vector<SitePageNavItem> LoadSitePagesNav() { return navList(); }

platform::Result<void> SaveSitePagesNav(std::vector<SitePageNavItem> items) {
  std::lock_guard change(g_changeMu);
  return saveNavLocked(items);
}

// Sort numbers run 10, 20, 30 in stem order. Built-in pages get a blank label, so their name is
// looked up when the footer is built. This reads the custom list only; calling navList from here
// would recurse.
std::vector<SitePageNavItem> defaultSitePageNavItems() {
  std::vector<SitePageNavItem> out;
  auto custom = customList();
  auto stems = editableStems(custom);
  for (std::size_t i = 0; i < stems.size(); ++i) {
    std::string label = i < core::builtinPublicPageStems().size() ? "" : custom[i - core::builtinPublicPageStems().size()].Label;
    out.push_back(SitePageNavItem{stems[i], true, label, PublicPagePathForStem(stems[i]), static_cast<int64_t>(i + 1) * 10});
  }
  return out;
}

platform::Result<std::string> normalizeSitePageNavURL(std::string_view address, std::string_view stem) {
  std::string a = TrimSpace(address);
  if (a.empty()) return PublicPagePathForStem(stem);
  std::string low = platform::text::ToLower(a);
  // These would also fail the last return; testing them first gives them a clearer message.
  for (const char* bad : {"javascript:", "data:", "vbscript:"})
    if (low.starts_with(bad)) return platform::fail("unsafe url scheme");
  if (low.starts_with("http://") || low.starts_with("https://")) {
    auto u = platform::text::ParseURL(a);
    if (!u || u->host.empty()) return platform::fail("invalid external url");
    return a;
  }
  // "//host" and "/\host" leave the site in a browser: not a site path.
  if (a.starts_with("/") && !a.starts_with("//") && !a.starts_with("/\\")) {
    // Two dots are refused anywhere in the path, so "/a..b" fails as well.
    if (a.find("..") != std::string::npos) return platform::fail("url path traversal denied");
    if (a.find_first_of(" \t\r\n<>\"'") != std::string::npos) return platform::fail("invalid url characters");
    return a;
  }
  return platform::fail("url must start with / or http(s)://");
}

// The first pass filters and checks what was given; the second builds one item for each editable
// page. With three pages, where only the second (sort 5) and third (sort 0) are given, the third
// gets 30 and the absent first is added, enabled, with 10, so the order is second, first, third.
platform::Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items) {
  std::vector<SitePageNavItem> kept;
  for (const auto& in : items) {
    SitePageNavItem it = in;
    it.Stem = TrimSpace(it.Stem);
    // Unknown stems are skipped before the label and address checks, so leftovers of a removed
    // page cannot make the save fail.
    if (!IsPublicPageOverlayStem(it.Stem)) continue;
    it.Label = TrimSpace(it.Label);
    if (platform::text::RuneCount(it.Label) > 64) return platform::fail("label too long");
    auto url = normalizeSitePageNavURL(it.URL, it.Stem);
    if (!url) return std::unexpected(url.error());
    it.URL = *url;
    auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.Stem == it.Stem; });
    // For a repeated stem the later item wins but takes the earlier one's place.
    if (same != kept.end())
      *same = std::move(it);
    else
      kept.push_back(std::move(it));
  }
  auto custom = customList();
  auto stems = editableStems(custom);
  std::vector<SitePageNavItem> out;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    int64_t sort = static_cast<int64_t>(i + 1) * 10;
    auto k = std::find_if(kept.begin(), kept.end(), [&](const auto& x) { return x.Stem == stems[i]; });
    if (k != kept.end()) {
      // Zero counts as not set and is replaced by the default for that position.
      if (k->Sort == 0) k->Sort = sort;
      out.push_back(*k);
      continue;
    }
    std::size_t nb = core::builtinPublicPageStems().size();
    out.push_back(SitePageNavItem{stems[i], true, i < nb ? "" : custom[i - nb].Label, PublicPagePathForStem(stems[i]), sort});
  }
  sortBySortThenStem(out);
  return out;
}

std::string defaultFooterLabel(std::string_view stem) {
  if (IsCustomPublicPageStem(stem)) return CustomPublicPageLabel(stem);
  std::string key = "footer.link_" + std::string(stem);
  std::string v = TrimSpace(core::T(key));
  // A result that is blank or equal to the key counts as no translation, and the stem is shown
  // instead.
  if (!v.empty() && v != key) return v;
  return std::string(stem);
}

// Follows the order of the stored navigation and leaves out disabled items. Blank labels are
// filled in here and not saved, so they follow the translation in use at each call.
std::vector<core::FooterNavLink> ResolveFooterNavLinks() {
  std::vector<core::FooterNavLink> out;
  for (const auto& n : navList()) {
    if (!n.Enabled) continue;
    core::FooterNavLink l;
    l.Stem = n.Stem;
    l.Label = TrimSpace(n.Label);
    if (l.Label.empty()) l.Label = defaultFooterLabel(n.Stem);
    l.URL = TrimSpace(n.URL);
    if (l.URL.empty()) l.URL = PublicPagePathForStem(n.Stem);
    std::string low = platform::text::ToLower(l.URL);
    l.External = low.starts_with("http://") || low.starts_with("https://");
    out.push_back(std::move(l));
  }
  return out;
}

// Clears the memory only; the files stay and are read again at the next use. The inner scope
// releases the custom lock before the navigation lock is taken.
void resetSitePagesForTest() {
  std::lock_guard change(g_changeMu);
  {
    std::unique_lock lk(g_customMu);
    g_custom.reset();
  }
  std::unique_lock lk(g_navMu);
  g_nav.reset();
}

}  // namespace admin
