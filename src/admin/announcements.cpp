/*
 * Reads and writes the tl_announcements table for the admin page, the public pages and the
 * navigation bar. A save cleans title, body and colour before checking them, so the limits apply
 * to what is stored. Public reads select status 1 only, while admin reads include drafts. Without
 * a database the list functions return empty results, and the functions that work on a single
 * announcement return an error.
 */
#include "admin/announcements.h"

#include <re2/re2.h>

#include <ctime>

#include "admin/public_pages.h"
#include "core/database.h"
#include "platform/html/entities.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace admin {

namespace {

using platform::db::toInt64;
using platform::db::toString;
using platform::text::TrimSpace;

// Has no WHERE, so callers append their own condition. The body is left out because lists don't
// show it, and mapSummary reads exactly these columns.
constexpr const char* kNavColumns =
    "SELECT id, title, published_at, show_in_nav, sort_order, nav_text_color FROM tl_announcements";
constexpr const char* kAdminColumns =
    "SELECT id, show_in_nav, nav_text_color, sort_order, status, title, body, published_at, created_at, updated_at, "
    "created_by FROM tl_announcements";

// Compiled once on first use and shared, since a const RE2 may be used by several threads. The
// pattern needs a closing bracket, so a lone "<" stays in the text.
const RE2& tagPattern() {
  static const RE2 re("<[^>]+>");
  return re;
}

// Broken UTF-8 is repaired first because RE2 matches UTF-8 text by default. The replacement is an
// RE2 rewrite string, in which a backslash has a special meaning; the callers pass only "" or a
// space.
std::string stripTags(std::string_view s, std::string_view with) {
  std::string out = platform::text::RepairUTF8(s);
  RE2::GlobalReplace(&out, tagPattern(), std::string(with));
  return out;
}

AnnouncementSummary mapSummary(const platform::db::Row& row) {
  AnnouncementSummary a;
  a.ID = toInt64(row, "id");
  a.Title = TrimSpace(toString(row, "title"));
  a.PublishedAt = toInt64(row, "published_at");
  a.ShowInNav = toInt64(row, "show_in_nav") != 0;
  a.SortOrder = static_cast<int>(toInt64(row, "sort_order"));
  // Colours are checked on reading as well, so a malformed value in the table comes out as "".
  a.NavTextColor = NormalizeNavTextColor(toString(row, "nav_text_color"));
  return a;
}

// The row count in column "c" of a count statement.
platform::Result<int64_t> count(platform::db::Database& db, std::string_view sql, const platform::db::Args& args) {
  auto row = db.GetRowPrepared(sql, args);
  if (!row) return std::unexpected(row.error());
  return *row ? toInt64(**row, "c") : 0;
}

}  // namespace

// Returns the colour in lower case, or "" for none: " #FFAA00 " gives "#ffaa00", while "#abcd" has
// four digits and gives "".
std::string NormalizeNavTextColor(std::string_view color) {
  static const RE2 re("(?i)^#([0-9a-f]{3}|[0-9a-f]{6})$");
  std::string c = TrimSpace(color);
  if (c.empty() || !RE2::FullMatch(c, re)) return "";
  return platform::text::ToLowerASCII(c);
}

// Tags go before entities are decoded, so "<b>Sale</b> &amp; more" becomes "Sale & more". The
// result is plain text that may contain angle brackets, not markup.
std::string sanitizeAnnouncementTitle(std::string_view title) {
  std::string t = TrimSpace(platform::html::UnescapeString(stripTags(TrimSpace(title), "")));
  std::size_t i = 0, n = 0;
  // Counts characters, not bytes, so the cut never splits one: 200 Chinese characters of three
  // bytes each keep all 600 bytes.
  while (i < t.size() && n < 200) {
    i += platform::text::DecodeRune(t, i).size;
    ++n;
  }
  return t.substr(0, i);
}

platform::Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit) {
  auto db = core::GetDB();
  if (!db) return std::vector<AnnouncementSummary>{};
  // An out-of-range limit becomes 8 rather than the nearest bound, so 50 gives 8, not 20.
  if (limit < 1 || limit > 20) limit = 8;
  auto rows = db->GetAllPrepared(
      std::string(kNavColumns) + " WHERE status = ? AND show_in_nav = 1 ORDER BY sort_order ASC, id DESC LIMIT ?",
      {1, limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<AnnouncementSummary> out;
  for (const auto& row : *rows) {
    AnnouncementSummary a = mapSummary(row);
    // Dropped after LIMIT has been applied, so fewer rows than the limit may come back although
    // more exist.
    if (a.Title.empty()) continue;
    a.ShowInNav = true;
    out.push_back(std::move(a));
  }
  return out;
}

// The total and the rows come from two statements, so they can disagree briefly if an announcement
// changes in between.
platform::Result<AnnouncementPage> ListAnnouncementsPublic(int page, int pageSize) {
  AnnouncementPage out;
  auto db = core::GetDB();
  if (!db) return out;
  auto total = count(*db, "SELECT COUNT(*) AS c FROM tl_announcements WHERE status = ?", {1});
  if (!total) return std::unexpected(total.error());
  if (pageSize < 1 || pageSize > 100) pageSize = 20;
  if (page < 1) page = 1;
  // Widened before multiplying, as a large page number from the query string would overflow int.
  // Page 3 of 25 skips 50 rows.
  int64_t offset = static_cast<int64_t>(pageSize) * (page - 1);
  // The id settles ties between equal publication times; without it such rows could repeat or go
  // missing across pages.
  auto rows = db->GetAllPrepared(
      std::string(kNavColumns) + " WHERE status = ? ORDER BY published_at DESC, id DESC LIMIT ? OFFSET ?",
      {1, pageSize, offset});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) out.items.push_back(mapSummary(row));
  out.total = *total;
  return out;
}

platform::Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id) {
  auto db = core::GetDB();
  if (!db) return platform::fail("database unavailable");
  if (id <= 0) return platform::fail("invalid id");
  // The status is part of the lookup, so a draft answers "not found" just like an id that doesn't
  // exist.
  auto row = db->GetRowPrepared("SELECT id, title, body, published_at FROM tl_announcements WHERE id = ? AND status = ?",
                                {id, 1});
  if (!row) return std::unexpected(row.error());
  if (!*row || toInt64(**row, "id") == 0) return platform::fail("not found");
  AnnouncementDetail d;
  d.ID = toInt64(**row, "id");
  d.Title = TrimSpace(toString(**row, "title"));
  // Sanitised on reading too, although saving does it, so rows written by other means or under
  // earlier rules are covered.
  d.Body = SanitizePublicPageHTML(toString(**row, "body"));
  d.PublishedAt = toInt64(**row, "published_at");
  return d;
}

platform::Result<AnnouncementAdminPage> ListAnnouncementsAdmin(int page, int pageSize) {
  AnnouncementAdminPage out;
  auto db = core::GetDB();
  if (!db) return out;
  auto total = count(*db, "SELECT COUNT(*) AS c FROM tl_announcements", {});
  if (!total) return std::unexpected(total.error());
  // The admin page asks for 200, the upper bound. Asking for more would return 100, not 200.
  if (pageSize < 1 || pageSize > 200) pageSize = 100;
  if (page < 1) page = 1;
  int64_t offset = static_cast<int64_t>(pageSize) * (page - 1);
  auto rows = db->GetAllPrepared(std::string(kAdminColumns) + " ORDER BY id DESC LIMIT ? OFFSET ?", {pageSize, offset});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) out.items.push_back(mapAnnouncementAdminRow(row));
  out.total = *total;
  return out;
}

// Expects a row selected with kAdminColumns. The body is passed on as stored.
AnnouncementAdminRow mapAnnouncementAdminRow(const platform::db::Row& row) {
  AnnouncementAdminRow a;
  a.ID = toInt64(row, "id");
  a.ShowInNav = toInt64(row, "show_in_nav") != 0;
  a.NavTextColor = NormalizeNavTextColor(toString(row, "nav_text_color"));
  a.SortOrder = static_cast<int>(toInt64(row, "sort_order"));
  a.Status = static_cast<int>(toInt64(row, "status"));
  a.Title = TrimSpace(toString(row, "title"));
  a.Body = toString(row, "body");
  a.PublishedAt = toInt64(row, "published_at");
  a.CreatedAt = toInt64(row, "created_at");
  a.UpdatedAt = toInt64(row, "updated_at");
  a.CreatedBy = toInt64(row, "created_by");
  return a;
}

platform::Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id) {
  auto db = core::GetDB();
  if (!db) return platform::fail("database unavailable");
  if (id <= 0) return platform::fail("invalid id");
  auto row = db->GetRowPrepared(std::string(kAdminColumns) + " WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  if (!*row || toInt64(**row, "id") == 0) return platform::fail("not found");
  return mapAnnouncementAdminRow(**row);
}

// Creates for an id of 0 or less, otherwise updates. Returns the id of the row, or the first check
// that failed. shownError translates these messages by exact text, so change both together.
platform::Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t createdBy, bool showInNav, std::string_view navColor,
                                                int sortOrder, int status, std::string_view title,
                                                std::string_view body) {
  auto db = core::GetDB();
  if (!db) return platform::fail("database unavailable");
  // Cleaned before the check, so a title made only of tags counts as empty.
  std::string t = sanitizeAnnouncementTitle(title);
  if (t.empty()) return platform::fail("标题不能为空");
  std::string b = SanitizePublicPageHTML(body);
  // Measured in bytes after sanitising; Chinese text at three bytes a character reaches the limit
  // after about 66,666 characters.
  if (b.size() > 200000) return platform::fail("正文过长");
  // Only text counts as content: "<p><br></p>" turns into three spaces and is refused, and so is a
  // body holding nothing but an image.
  if (TrimSpace(stripTags(b, " ")).empty()) return platform::fail("正文不能为空");
  std::string color = NormalizeNavTextColor(navColor);
  int st = status == 1 ? 1 : 0;
  int nav = showInNav ? 1 : 0;
  int64_t now = std::time(nullptr);
  if (id <= 0) {
    return db->InsertPrepared(
        "INSERT INTO tl_announcements (show_in_nav, nav_text_color, sort_order, status, title, body, published_at, "
        "created_at, updated_at, created_by) VALUES (?,?,?,?,?,?,?,?,?,?)",
        {nav, color, sortOrder, st, t, b, st == 1 ? now : int64_t(0), now, now, createdBy});
  }
  // Loaded first for its publication time, and so that an unknown id ends in "not found" instead
  // of an update that matches no row.
  auto existing = GetAnnouncementAdmin(id);
  if (!existing) return std::unexpected(existing.error());
  int64_t published = existing->PublishedAt;
  // The first publication time is kept. A draft with 0 gets the current time when published;
  // withdrawing and publishing it again leaves that time, and its place in the public list,
  // unchanged.
  if (st == 1 && published <= 0) published = now;
  // The creation time and creator aren't touched, so createdBy matters only for new rows.
  auto r = db->UpdatePrepared(
      "UPDATE tl_announcements SET show_in_nav=?, nav_text_color=?, sort_order=?, status=?, title=?, body=?, "
      "published_at=?, updated_at=? WHERE id=?",
      {nav, color, sortOrder, st, t, b, published, now, id});
  if (!r) return std::unexpected(r.error());
  return id;
}

platform::Result<void> DeleteAnnouncementAdmin(int64_t id) {
  auto db = core::GetDB();
  if (!db) return platform::fail("database unavailable");
  if (id <= 0) return platform::fail("invalid id");
  // Only a failed statement is reported; the number of rows removed isn't looked at.
  auto r = db->DeletePrepared("DELETE FROM tl_announcements WHERE id = ?", {id});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace admin
