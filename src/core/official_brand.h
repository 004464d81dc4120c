#pragma once
// The product code recorded at start-up and the official update hub it selects.
// SetOfficialBrand runs once at start (both modes) before any request.
#include <map>
#include <string>
#include <string_view>

namespace core {

inline constexpr const char* kMakerDomain = "dravenlab.com";
inline constexpr const char* kMakerSiteURL = "https://dravenlab.com";
inline constexpr const char* kPartnerDomain = "kestro.cn";
inline constexpr const char* kPartnerSiteURL = "https://kestro.cn";

// Records the trimmed, lower-cased product code (a blank one keeps the current
// code) and chooses the hub base from it and the brand URL.
void SetOfficialBrand(std::string_view productCode, std::string_view brandURL);

// The recorded product code ("tilvar" until SetOfficialBrand records another).
std::string RecordedProductCode();
// True when the recorded code is exactly "kstilvar".
bool RecordedIsPartner();

std::string resolveOfficialHubByProduct(std::string_view productCode, std::string_view brandURL);
// The official hub base without trailing "/".
std::string OfficialHubPublicURL();
// Hub base + "/" + path (leading slashes folded) + "?" + sorted form query of the
// entries whose key and value are not blank.
std::string officialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query);
std::string hubVersionAPIURL();

// The build-time hub base override (empty in the standard build); tests point it
// at a local stand-in.
void setHubBaseOverride(std::string base);
std::string hubBaseOverride();

// Back to the start-up state. For tests.
void ResetOfficialBrand();

}  // namespace core
