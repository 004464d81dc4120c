#pragma once
// The uploaded browser icon: checks of the bytes, the file under cache/favicon, its web path
// and revision in config.json, and the links pages use.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace admin {

inline constexpr std::size_t kFaviconMaxBytes = 131072;  // 128 KiB
inline constexpr int kFaviconMinSide = 16;
inline constexpr int kFaviconMaxSide = 256;
inline constexpr const char* kFaviconDir = "cache/favicon";

std::string sanitizeFaviconWebPath(std::string_view p);
std::string EffectiveFaviconURL();
std::int64_t EffectiveFaviconRevision();
std::string FaviconPublicHref();
// (href, type) for the page's icon link.
std::pair<std::string, std::string> FaviconHrefForHTML();
std::string FaviconMIMEForPath(std::string_view p);
std::string FaviconAbsPath(std::string_view webPath);

platform::Result<std::string> SaveFaviconFile(std::string_view data);
void RemoveFaviconFile(std::string_view webPath);
platform::Result<void> SaveFaviconSettings(std::string_view webPath, std::int64_t revision);

// The upload check; the error message is the translated text.
platform::Result<void> ValidateFaviconImage(std::string_view data);
bool LooksLikeSVG(std::string_view data);
std::string detectFaviconExt(std::string_view data);
bool IsFaviconBytes(std::string_view data);
bool isICOFormat(std::string_view data);

struct ImageSize {
  int width = 0;
  int height = 0;
};
platform::Result<ImageSize> faviconImageDimensions(std::string_view data);
platform::Result<ImageSize> icoImageDimensions(std::string_view data);
platform::Result<ImageSize> webpImageDimensions(std::string_view data);

}  // namespace admin
