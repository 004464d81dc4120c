/*
 * Holds the product code, the hub base and an override in one process-wide state, and builds hub
 * API addresses from them. Writers take the lock exclusively; readers take it shared and return
 * copies, so no reference into the state escapes. An API address starts from the override, then
 * the hub base, then the brand URL, whichever is first not empty.
 */
#include "core/official_brand.h"

#include <mutex>
#include <shared_mutex>

#include "core/brand.h"
#include "platform/text/query.h"
#include "platform/text/text.h"

#ifndef TILVAR_HUB_BASE_OVERRIDE
// A build may define this as a string literal; ResetOfficialBrand returns to the same value.
#define TILVAR_HUB_BASE_OVERRIDE ""
#endif

namespace core {

namespace txt = platform::text;

namespace {
struct State {
  std::shared_mutex mu;
  std::string code = "tilvar";
  std::string hubBase = kMakerSiteURL;
  std::string override_ = TILVAR_HUB_BASE_OVERRIDE;
};
// Constructed on first use, so it is ready even for a caller that runs during static
// initialisation.
State& state() {
  static State s;
  return s;
}
}  // namespace

void SetOfficialBrand(std::string_view productCode, std::string_view brandURL) {
  auto& st = state();
  std::string code = txt::ToLower(txt::TrimSpaceView(productCode));
  std::string url(txt::TrimRightChar(txt::TrimSpaceView(brandURL), '/'));
  std::unique_lock lk(st.mu);
  if (!code.empty()) st.code = code;
  // Uses the recorded code, not the argument, so a blank code still selects the hub of the current
  // product. The brand URL only steers the choice and is not stored.
  st.hubBase = resolveOfficialHubByProduct(st.code, url);
}

std::string RecordedProductCode() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.code;
}

// Narrower than the hub choice below: a code such as "ksdemo" selects the partner hub but gives
// false here.
bool RecordedIsPartner() { return RecordedProductCode() == "kstilvar"; }

// Returns one of two fixed addresses. The brand URL can lead to the partner hub whatever the code
// is, as it is searched for the partner domain at any position.
std::string resolveOfficialHubByProduct(std::string_view productCode, std::string_view brandURL) {
  std::string code = txt::ToLower(txt::TrimSpaceView(productCode));
  std::string url = txt::ToLower(txt::TrimSpaceView(brandURL));
  if (code == "kstilvar" || (code.size() >= 2 && code.starts_with("ks")) ||
      url.find(kPartnerDomain) != std::string::npos)
    return kPartnerSiteURL;
  return kMakerSiteURL;
}

std::string OfficialHubPublicURL() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return std::string(txt::TrimRightChar(st.hubBase, '/'));
}

// The path "//api/v1/x" with the entries a = "1" and b = " " gives the base followed by
// "/api/v1/x?a=1". An override is used as given, so it should carry no trailing slash.
std::string officialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query) {
  std::string base = hubBaseOverride();
  if (base.empty()) base = OfficialHubPublicURL();
  if (base.empty()) base = GetBrandURL();

  std::string_view p = txt::TrimSpaceView(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out = base + "/" + std::string(p);

  txt::Values kept;
  for (const auto& [k, v] : query) {
    // Trimming serves only this test; the value is sent with its own spaces.
    if (txt::TrimSpaceView(k).empty() || txt::TrimSpaceView(v).empty()) continue;
    kept[k].push_back(v);
  }
  std::string q = txt::EncodeForm(kept);
  if (!q.empty()) out += "?" + q;
  return out;
}

std::string hubVersionAPIURL() {
  return officialHubAPIURL("/api/v1/version", {{"product", RecordedProductCode()},
                                               {"current", kBuildVersion},
                                               {"release", kReleaseBuildDate},
                                               {"edition", "free"}});
}

void setHubBaseOverride(std::string base) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  st.override_ = std::move(base);
}

std::string hubBaseOverride() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.override_;
}

void ResetOfficialBrand() {
  auto& st = state();
  std::unique_lock lk(st.mu);
  st.code = "tilvar";
  st.hubBase = kMakerSiteURL;
  st.override_ = TILVAR_HUB_BASE_OVERRIDE;
}

}  // namespace core
