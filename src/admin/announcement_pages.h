#pragma once
// The admin page (GET and POST /admin/announcements), the public list and detail pages
// (GET /announcements) and the navigation-bar hook of every page.
#include <cstdint>
#include <string>
#include <vector>

#include "admin/announcements.h"
#include "core/page_data.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/view/value.h"

namespace admin {

void HandleAdminAnnouncements(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandlePublicAnnouncements(platform::http::Request& r, platform::http::ResponseWriter& w);
// Fills NavPublicAnnouncements with at most 10 published navigation announcements.
void attachPublicNavAnnouncements(core::TemplateData& d);
// "2025-03-07 09:05" in local time; "—" for 0 or less.
std::string formatAnnounceTime(int64_t unix);
platform::view::List mapPublicAnnounceList(const std::vector<AnnouncementSummary>& list);

}  // namespace admin
