/*
 * Turns the build-time macros into the identity the program shows: product code and name, brand,
 * links, host and locale. BuildBrandValues gathers the macros, the Brand constructor swaps
 * main-edition values for the partner's when the product code asks for it, and the getters trim
 * the result and fill what is still blank. The free getters all read one shared Brand that is
 * built on first use and is constant afterwards.
 */
#include "core/brand.h"

#include "core/official_brand.h"
#include "platform/text/query.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

// Build-time brand values; a partner build passes e.g. -DTILVAR_PRODUCT_CODE="kstilvar".
#ifndef TILVAR_PRODUCT_CODE
#define TILVAR_PRODUCT_CODE "tilvar"
#endif
#ifndef TILVAR_PRODUCT_NAME
#define TILVAR_PRODUCT_NAME "Tilvar"
#endif
#ifndef TILVAR_BRAND_NAME
#define TILVAR_BRAND_NAME "Dravenlab"
#endif
#ifndef TILVAR_BRAND_TEAM
// The same text as the brand name. GetBrandTeam treats that as not set and answers with the
// edition's own team name.
#define TILVAR_BRAND_TEAM "Dravenlab"
#endif
#ifndef TILVAR_BRAND_URL
#define TILVAR_BRAND_URL "https://dravenlab.com"
#endif
#ifndef TILVAR_BRAND_HOST
// Set apart from the URL: a main-edition build that overrides only the URL keeps this host,
// because GetBrandHost derives one from the URL only when this is blank.
#define TILVAR_BRAND_HOST "dravenlab.com"
#endif
#ifndef TILVAR_DEFAULT_LOCALE
#define TILVAR_DEFAULT_LOCALE "en"
#endif

namespace core {

namespace txt = platform::text;

namespace {
constexpr const char* kPartnerProductName = "凯斯网站监控系统";
constexpr const char* kMakerForumURL = "https://forum.dravenlab.com/";
constexpr const char* kPartnerIMGuideURL = "https://kestro.cn/forum/im-robot-guide";

// Case and surrounding spaces do not matter, so a padded or upper-case partner code also selects
// the partner edition.
bool partnerCode(std::string_view code) { return txt::EqualFold(txt::TrimSpaceView(code), "kstilvar"); }
}  // namespace

BrandValues BuildBrandValues() {
  return BrandValues{TILVAR_PRODUCT_CODE, TILVAR_PRODUCT_NAME, TILVAR_BRAND_NAME, TILVAR_BRAND_TEAM,
                     TILVAR_BRAND_URL,    TILVAR_BRAND_HOST,   TILVAR_DEFAULT_LOCALE};
}

// The main edition keeps its values as given. In a partner build each field is judged alone, so
// one that sets only its own product name keeps that name and still gets the partner's URL, host
// and locale.
Brand::Brand(BrandValues raw) : v_(std::move(raw)) {
  if (!partnerCode(v_.product_code)) return;
  // A partner build that left the main edition's values in place gets the partner's.
  if (v_.product_name.empty() || v_.product_name == "Tilvar" || v_.product_name == "KsTilvar" ||
      v_.product_name == "kstilvar")
    v_.product_name = kPartnerProductName;
  if (v_.brand_name.empty() || v_.brand_name == "Dravenlab") v_.brand_name = "Kestro";
  // Only the longer team text is caught here. The macro's shorter default stays in v_ until
  // GetBrandTeam replaces it, so values() and the getter can differ.
  if (v_.brand_team.empty() || v_.brand_team == "Dravenlab Team") v_.brand_team = "Kestro";
  if (v_.brand_url.empty() || v_.brand_url == kMakerSiteURL) v_.brand_url = kPartnerSiteURL;
  if (v_.brand_host.empty() || v_.brand_host == kMakerDomain) v_.brand_host = kPartnerDomain;
  // Plain "en" counts as left in place, so a partner build that passes it still ends up with
  // "zh-cn".
  if (v_.default_locale.empty() || v_.default_locale == "en") v_.default_locale = "zh-cn";
}

bool Brand::IsKsTilvar() const { return partnerCode(v_.product_code); }

// Folds the raw code into one of two fixed lower-case values; a blank or unknown code counts as
// the main edition.
std::string Brand::GetProductCode() const {
  return txt::ToLower(txt::TrimSpaceView(v_.product_code)) == "kstilvar" ? "kstilvar" : "tilvar";
}

// The fallback also serves a partner build whose name is only spaces: the constructor tests
// without trimming, so such a name gets past it.
std::string Brand::GetProductName() const {
  auto n = txt::TrimSpace(v_.product_name);
  if (!n.empty()) return n;
  return IsKsTilvar() ? kPartnerProductName : "Tilvar";
}

std::string Brand::GetProductDisplayName() const {
  if (IsKsTilvar()) return GetProductName() + "(" + GetProductCode() + ")";
  return GetProductName();
}

std::string Brand::GetBrandName() const {
  auto n = txt::TrimSpace(v_.brand_name);
  if (!n.empty()) return n;
  return IsKsTilvar() ? "Kestro" : "Dravenlab";
}

std::string Brand::GetBrandTeam() const {
  auto t = txt::TrimSpace(v_.brand_team);
  if (IsKsTilvar()) {
    if (t.empty() || t == "Dravenlab" || t == "Dravenlab Team") return "Kestro";
    return t;
  }
  if (t.empty() || t == "Dravenlab") return "Dravenlab Team";
  return t;
}

std::string Brand::GetBrandURL() const {
  // Trailing slashes are cut so that a path can be appended without doubling the slash. The blank
  // test below looks at the value before the cut, so a value of nothing but slashes yields "" and
  // not the edition's site.
  auto u = std::string(txt::TrimRightChar(txt::TrimSpaceView(v_.brand_url), '/'));
  if (!txt::TrimSpaceView(v_.brand_url).empty()) return u;
  return IsKsTilvar() ? kPartnerSiteURL : kMakerSiteURL;
}

std::string Brand::GetOfficialLinkURL() const { return AppendUTMSource(GetBrandURL(), GetProductCode()); }

std::string Brand::GetProductDetailURL() const {
  auto code = txt::ToLower(txt::TrimSpaceView(GetProductCode()));
  auto base = std::string(txt::TrimRightChar(txt::TrimSpaceView(GetBrandURL()), '/'));
  // The base can be empty when the brand URL consists only of slashes; a link without a host would
  // be useless.
  if (code.empty() || base.empty()) return "";
  return AppendUTMSource(base + "/product-detail?id=" + txt::QueryEscape(code), code);
}

std::string Brand::GetBrandHost() const {
  auto h = txt::TrimSpace(v_.brand_host);
  if (!h.empty()) return h;
  const std::string url = GetBrandURL();
  std::string_view u = url;
  // Keeps what stands between the scheme and the first slash, so a port remains part of the host.
  if (u.starts_with("https://")) u.remove_prefix(8);
  if (u.starts_with("http://")) u.remove_prefix(7);
  if (auto slash = u.find('/'); slash != std::string_view::npos) u = u.substr(0, slash);
  if (!u.empty()) return std::string(u);
  return kMakerDomain;
}

std::string Brand::GetDefaultLocale() const {
  auto l = txt::ToLower(txt::TrimSpaceView(v_.default_locale));
  if (!l.empty()) return l;
  return IsKsTilvar() ? "zh-cn" : "en";
}

std::string Brand::GetGeneratorMeta() const { return GetProductName() + " (" + GetBrandHost() + ")"; }

std::string Brand::GetCopyrightMeta(std::string_view edition) const {
  std::string e = txt::TrimSpace(edition);
  if (e.empty()) e = "Free";
  return GetProductName() + " " + e + " v" + kBuildVersion + " (build " + kReleaseBuildDate + ")";
}

std::string Brand::IMConfigGuideURL() const {
  // GetProductCode returns one of two codes and only the partner's begins with "ks", so this is
  // the same choice as IsKsTilvar.
  return txt::ToLower(txt::TrimSpaceView(GetProductCode())).starts_with("ks") ? kPartnerIMGuideURL : kMakerForumURL;
}

std::string Brand::IMConfigGuideLabel() const {
  return txt::ToLower(txt::TrimSpaceView(GetProductCode())).starts_with("ks") ? "配置教程" : "Setup guide";
}

const Brand& CurrentBrand() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. Static initialisers in other files can therefore use it too.
  static const Brand b(BuildBrandValues());
  return b;
}

bool IsKsTilvar() { return CurrentBrand().IsKsTilvar(); }
bool IsTilvarIntl() { return CurrentBrand().IsTilvarIntl(); }
std::string GetProductCode() { return CurrentBrand().GetProductCode(); }
std::string GetReleaseBinaryName() { return CurrentBrand().GetReleaseBinaryName(); }
std::string GetProductName() { return CurrentBrand().GetProductName(); }
std::string GetProductDisplayName() { return CurrentBrand().GetProductDisplayName(); }
std::string GetBrandName() { return CurrentBrand().GetBrandName(); }
std::string GetBrandTeam() { return CurrentBrand().GetBrandTeam(); }
std::string GetBrandURL() { return CurrentBrand().GetBrandURL(); }
std::string GetOfficialLinkURL() { return CurrentBrand().GetOfficialLinkURL(); }
std::string GetProductDetailURL() { return CurrentBrand().GetProductDetailURL(); }
std::string GetBrandHost() { return CurrentBrand().GetBrandHost(); }
std::string GetDefaultLocale() { return CurrentBrand().GetDefaultLocale(); }
std::string GetGeneratorMeta() { return CurrentBrand().GetGeneratorMeta(); }
std::string GetCopyrightMeta(std::string_view edition) { return CurrentBrand().GetCopyrightMeta(edition); }
std::string IMConfigGuideURL() { return CurrentBrand().IMConfigGuideURL(); }
std::string IMConfigGuideLabel() { return CurrentBrand().IMConfigGuideLabel(); }

std::string AppendUTMSource(std::string_view url, std::string_view source) {
  std::string u = txt::TrimSpace(url);
  std::string s = txt::ToLower(txt::TrimSpaceView(source));
  if (u.empty()) return "";
  if (s.empty()) return std::string(txt::TrimRightChar(u, '/'));
  // Only a URL with both scheme and host comes here. Its query is parsed and rewritten, so an
  // existing utm_source is replaced, and a second call with the same source does not add another.
  if (auto parsed = txt::ParseURL(u); parsed && !parsed->scheme.empty() && !parsed->host.empty()) {
    auto q = txt::ParseQuery(parsed->raw_query);
    q["utm_source"] = {s};
    parsed->raw_query = txt::EncodeForm(q);
    parsed->force_query = false;
    // Without a path the query would follow the host directly; this gives host/?utm_source=x.
    if (parsed->path.empty()) parsed->path = "/";
    return parsed->String();
  }
  // Anything else is treated as plain text. With source "A", "docs/" becomes "docs/?utm_source=a"
  // and "docs?x=1" becomes "docs?x=1&utm_source=a".
  std::string v(txt::TrimRightChar(u, '/'));
  return v + (v.find('?') == std::string::npos ? "/?" : "&") + "utm_source=" + txt::QueryEscape(s);
}

}  // namespace core
