#pragma once
// The icon's HTTP side: upload and reset endpoints, /favicon.ico's first source, and the
// page hook that tells every page which icon link to write.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/envelope.h"
#include "core/page_data.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace admin {

inline constexpr std::size_t kFaviconMaxBodyBytes = 196608;  // 192 KiB

void AdminFaviconUploadHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void AdminFaviconClearHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
bool ServeCustomFavicon(platform::http::ResponseWriter& w, platform::http::Request& r);
void ApplyFaviconToTemplate(core::TemplateData& d);
void registerFaviconRoutes(platform::http::Router& rt);

core::Json faviconAPIData(const std::string& webPath, std::int64_t revision);
std::string headerExt(std::string_view filename);

}  // namespace admin
