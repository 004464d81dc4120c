#pragma once
// Custom head and footer HTML: the checks, cache/site_embed.json with its in-memory copy,
// the page hook, and the admin page with its two JSON endpoints. The checks keep honest
// mistakes out of the pages; they are not a security boundary: footer scripts are allowed,
// and this stays an administrator's power.
#include <string>
#include <string_view>
#include <utility>

#include "core/page_data.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace admin {

inline constexpr std::size_t kEmbedMetaMaxBytes = 8192;
inline constexpr std::size_t kEmbedFooterMaxBytes = 32768;
// Largest save request read; the two texts fit with room for JSON escaping.
inline constexpr std::size_t kEmbedMaxBodyBytes = 65536;
inline constexpr const char* kSiteEmbedFile = "cache/site_embed.json";

platform::Result<void> validateCustomHTMLCommon(std::string_view text, std::size_t limit);
platform::Result<void> validateCustomHTMLMarkup(std::string_view text);
platform::Result<void> validateCustomHTMLResourceURLs(std::string_view text);
platform::Result<std::string> SanitizeCustomMetaHTML(std::string_view html);
platform::Result<std::string> SanitizeCustomFooterHTML(std::string_view html);

platform::Result<void> LoadSiteEmbedCache();
std::pair<std::string, std::string> GetSiteEmbed();
platform::Result<void> SaveSiteEmbed(std::string_view meta, std::string_view footer);

bool showCustomFooterEmbedForPage(std::string_view pageKey);
void ApplySiteEmbedToTemplate(core::TemplateData& d);

void HandleAdminSiteEmbed(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminSiteEmbedGet(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminSiteEmbedSave(platform::http::Request& r, platform::http::ResponseWriter& w);
void registerSiteEmbedRoutes(platform::http::Router& rt);

}  // namespace admin
