#pragma once
// Site announcements in tl_announcements: the rows the public list, the detail page, the
// navigation bar and the admin page read, and the cleaning of titles, bodies and colours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/value.h"
#include "platform/result.h"

namespace admin {

struct AnnouncementSummary {
  int64_t ID = 0;
  std::string Title;
  int64_t PublishedAt = 0;
  bool ShowInNav = false;
  int SortOrder = 0;
  std::string NavTextColor;
};

struct AnnouncementDetail {
  int64_t ID = 0;
  std::string Title;
  std::string Body;  // cleaned HTML
  int64_t PublishedAt = 0;
};

struct AnnouncementAdminRow {
  int64_t ID = 0;
  bool ShowInNav = false;
  std::string NavTextColor;
  int SortOrder = 0;
  int Status = 0;
  std::string Title;
  std::string Body;
  int64_t PublishedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t CreatedBy = 0;
};

// "" or a lower-case "#rgb" / "#rrggbb".
std::string NormalizeNavTextColor(std::string_view color);
// Tags removed, character references decoded, at most 200 characters. Plain text that may
// spell out markup: escape it wherever it is shown.
std::string sanitizeAnnouncementTitle(std::string_view title);

platform::Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit);
struct AnnouncementPage {
  std::vector<AnnouncementSummary> items;
  int64_t total = 0;
};
platform::Result<AnnouncementPage> ListAnnouncementsPublic(int page, int pageSize);
platform::Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id);
struct AnnouncementAdminPage {
  std::vector<AnnouncementAdminRow> items;
  int64_t total = 0;
};
platform::Result<AnnouncementAdminPage> ListAnnouncementsAdmin(int page, int pageSize);
platform::Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id);
AnnouncementAdminRow mapAnnouncementAdminRow(const platform::db::Row& row);
// Inserts (id 0 or less) or updates a row; returns its id.
platform::Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t createdBy, bool showInNav, std::string_view navColor,
                                                int sortOrder, int status, std::string_view title,
                                                std::string_view body);
platform::Result<void> DeleteAnnouncementAdmin(int64_t id);

}  // namespace admin
