#pragma once
// Logo fields of the app section: normalisers used by every reader and writer,
// the image-address rules, and the load-time normalisation.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config_types.h"

namespace core {

inline constexpr const char* kDefaultLogoIconColor = "#002fa7";

std::string NormalizeLogoType(std::string_view v);       // "image" or "text"
std::string NormalizeLogoIcon(std::string_view v);       // "bx-…", "bxs-…", "bxl-…" or ""
std::string NormalizeLogoIconColor(std::string_view v);  // "#rrggbb", default #002fa7
std::string NormalizeLogoTextColor(std::string_view v);  // "#rrggbb" or "" (automatic)
std::string NormalizeLogoIconShape(std::string_view v);  // "circle" or "square"
std::int64_t NormalizeLogoIconSize(std::int64_t v);      // 16..48, 28 for <= 0
std::int64_t NormalizeLogoFontSize(std::int64_t v);      // 12..36, 16 for <= 0
std::int64_t ParseLogoSizeInt(std::string_view v, std::int64_t def);

bool IsCachedLogoURL(std::string_view v);
bool IsSiteLogoURL(std::string_view v);
// The accepted image address, or "" when refused.
std::string NormalizeLogoImageURL(std::string_view v);

bool UserLogoConfigured(const AppConfig* app);

struct EffectiveLogo {
  std::string type;
  std::string logo;
  std::string icon;
  std::string icon_color;
  std::string icon_shape;
  std::int64_t icon_size = 0;
  std::int64_t font_size = 0;
  std::string text_color;
};
// The user-area logo: its own fields when configured, else the site logo's.
EffectiveLogo EffectiveUserLogo(const AppConfig* app);

// Normalises the sixteen logo fields in place (called when config.json is loaded).
void NormalizeAppLogoFields(AppConfig* app);

}  // namespace core
