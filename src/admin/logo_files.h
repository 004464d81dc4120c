#pragma once
// Logo images under cache/logo (one file per surface), their upload and serving, the
// logo part of the system settings save, and the logo page hook.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/page_data.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace admin {

inline constexpr std::size_t kLogoMaxFileBytes = 2097152;   // 2 MiB
inline constexpr std::size_t kLogoMaxBodyBytes = 2098176;   // 2 MiB + 1 KiB of form around it
inline constexpr const char* kLogoDir = "cache/logo";

void HandleAdminLogoUpload(platform::http::Request& r, platform::http::ResponseWriter& w);
void ServeSiteLogo(platform::http::Request& r, platform::http::ResponseWriter& w);
void registerLogoRoutes(platform::http::Router& rt);

struct LogoPayload {
  std::string type;
  std::string logo;
  std::string icon;
  std::string iconColor;
  std::string iconShape;
  std::int64_t iconSize = 0;
  std::int64_t fontSize = 0;
  std::string textColor;
};

struct LogoFormKeys {
  const char* type;
  const char* logo;
  const char* icon;
  const char* iconColor;
  const char* iconShape;
  const char* iconSize;
  const char* fontSize;
  const char* textColor;
};

// One logo set from the parsed form; an image without an acceptable address fails with
// the admin.logo.err_image_required text.
platform::Result<LogoPayload> parseLogoPayloadFromForm(platform::http::Request& r, const LogoFormKeys& keys);
// Both logo sets of the system settings form: checked, unused files removed, stored.
platform::Result<void> saveLogoFieldsFromRequest(platform::http::Request& r);

void cleanupUnusedCachedLogos(std::string_view prevURL, std::string_view newURL, bool newIsImage);
void cleanupUnusedCachedUserLogos(std::string_view prevURL, std::string_view newURL, bool newIsImage);
// Removes the files of cache/logo whose names start with prefix, except keep (a file name).
void removeCachedLogosByPrefix(std::string_view prefix, std::string_view keep = {});

// The page hook: both logos into the page data.
void ApplyLogoToTemplate(core::TemplateData& d);

}  // namespace admin
