/*
 * Turns announcement records from the store functions into template maps and renders the admin and
 * public pages from them. An admin POST performs one save or delete, then answers with JSON, a
 * redirect or the page drawn again with the error. After a redirect, the outcome word in the query
 * string becomes the notice on the following GET. Public requests show one published announcement
 * or a page of the list, and an id that can't be loaded falls back to the list's first page. No
 * state is kept between requests.
 */
#include "admin/announcement_pages.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ctime>

#include "core/envelope.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/middleware.h"
#include "core/request_helpers.h"
#include "platform/text/decimal.h"
#include "platform/text/text.h"

namespace admin {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::text::TrimSpace;
using platform::view::Map;
using platform::view::Value;

// Must stay within the 1 to 100 that ListAnnouncementsPublic accepts. A larger value would make
// the store fall back to 20 rows while the next-page sum below still counted with this one.
constexpr int kPublicPageSize = 25;

// A base-10 integer (optional sign), or 0 when the text is not one.
int64_t parseInt(std::string_view s) {
  return platform::text::ParseDecimal(platform::text::TrimSpaceView(s)).value_or(0);
}

// Out-of-range numbers become 0 instead of wrapping: "3000000000" is above INT32_MAX and gives 0,
// which callers read as draft, sort order 0 or the first page.
int parseSmallInt(std::string_view s) {
  int64_t v = parseInt(s);
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
}

Value rowValue(const AnnouncementAdminRow& a) {
  Map m;
  m["ID"] = a.ID;
  m["Title"] = a.Title;
  m["Body"] = a.Body;
  m["Status"] = a.Status;
  // Only status 1 is labelled published; every other value shows as a draft.
  m["StatusLabel"] = core::T(a.Status == 1 ? "admin.ann.status_published" : "admin.ann.status_draft");
  m["ShowInNav"] = a.ShowInNav;
  m["NavTextColor"] = a.NavTextColor;
  m["SortOrder"] = a.SortOrder;
  m["PublishedAtDisplay"] = formatAnnounceTime(a.PublishedAt);
  m["UpdatedAtDisplay"] = formatAnnounceTime(a.UpdatedAt);
  return Value(std::move(m));
}

// The store refuses input with fixed texts; the page names them in its own language.
std::string shownError(const std::string& message) {
  // These texts must match the messages of the store functions byte for byte. If one side is
  // reworded alone, the admin sees the raw text instead of the translation.
  static const std::pair<std::string_view, const char*> known[] = {
      {"标题不能为空", "admin.ann.err_title_required"},
      {"正文不能为空", "admin.ann.err_body_required"},
      {"正文过长", "admin.ann.err_body_too_long"},
      {"not found", "admin.ann.err_not_found"},
  };
  for (const auto& [text, key] : known) {
    if (message == text) return core::T(key);
  }
  // Anything not in the table, such as a database error, is shown unchanged.
  return message;
}

// The edit form as posted, so a refused save loses nothing and an edit stays an edit.
Map postedEdit(Request& r) {
  Map edit;
  // Negative or unreadable ids become 0, the same value the blank form uses for a new
  // announcement.
  edit["ID"] = std::max<int64_t>(parseInt(r.postFormValue("id")), 0);
  edit["Title"] = TrimSpace(r.postFormValue("title"));
  edit["Body"] = TrimSpace(r.postFormValue("body"));
  edit["Status"] = parseSmallInt(r.postFormValue("status")) == 1 ? 1 : 0;
  edit["ShowInNav"] = TrimSpace(r.postFormValue("show_in_nav")) == "1";
  edit["NavTextColor"] = TrimSpace(r.postFormValue("nav_text_color"));
  edit["SortOrder"] = parseSmallInt(r.postFormValue("sort_order"));
  return edit;
}

// Draws the newest 200 announcements and the edit form. The form is filled from the first source
// that applies: the refused post, the row named by ?edit=, or blank defaults. A failure to load
// the list replaces the error passed in.
void renderAdmin(ResponseWriter& w, Request& r, std::string notice, std::string error,
                 std::optional<Map> posted = std::nullopt) {
  platform::view::List rows;
  auto list = ListAnnouncementsAdmin(1, 200);
  if (!list) {
    error = list.error().message;
  } else {
    for (const auto& a : list->items) rows.push_back(rowValue(a));
  }
  // Every form key gets a default first, so the template finds the same set of keys for a new
  // announcement. If the ?edit= row can't be loaded, these defaults stay and the form is one for
  // creating.
  Map edit;
  edit["ID"] = int64_t(0);
  edit["Title"] = "";
  edit["Body"] = "";
  edit["Status"] = 0;
  edit["ShowInNav"] = false;
  edit["NavTextColor"] = "";
  edit["SortOrder"] = 0;
  if (posted) {
    edit = std::move(*posted);
  } else if (int64_t id = parseInt(r.query().get("edit")); id > 0) {
    if (auto a = GetAnnouncementAdmin(id)) {
      edit["ID"] = a->ID;
      edit["Title"] = a->Title;
      edit["Body"] = a->Body;
      edit["Status"] = a->Status;
      edit["ShowInNav"] = a->ShowInNav;
      edit["NavTextColor"] = a->NavTextColor;
      edit["SortOrder"] = a->SortOrder;
    }
  }
  Map d;
  d["ActiveNav"] = "announcements";
  d["FlashNotice"] = notice;
  d["FlashError"] = error;
  d["AnnouncementRows"] = Value(std::move(rows));
  d["AnnouncementEdit"] = Value(std::move(edit));
  core::renderHTML(w, "admin/announcements.html",
                   core::baseTemplateData(&r, core::T("admin.page.announcements"), "admin", std::move(d)));
}

void renderList(ResponseWriter& w, Request& r, Map d) {
  core::renderHTML(w, "public/announcements_list.html",
                   core::baseTemplateData(&r, core::T("announcements.page_title"), "announcements", std::move(d)));
}

}  // namespace

std::string formatAnnounceTime(int64_t unix) {
  if (unix <= 0) return "—";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // localtime_r fills the caller's own struct, whereas localtime shares one static buffer that
  // concurrent requests would overwrite.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

platform::view::List mapPublicAnnounceList(const std::vector<AnnouncementSummary>& list) {
  platform::view::List out;
  for (const auto& a : list)
    out.push_back(Value::map({{"ID", a.ID}, {"Title", a.Title}, {"PublishedAtDisplay", formatAnnounceTime(a.PublishedAt)}}));
  return out;
}

void HandleAdminAnnouncements(Request& r, ResponseWriter& w) {
  // This comes before the form is read, so no action runs without an admin user.
  auto user = core::requireAdmin(w, r);
  if (!user) return;
  std::string notice, error;
  std::optional<Map> posted;
  if (r.method == "POST") {
    bool ajax = core::adminIsAjax(r);
    bool ok = false;
    std::string message, outcome;
    if (!r.parseForm()) {
      message = core::T("admin.ann.flash_parse");
    } else {
      std::string action = TrimSpace(r.postFormValue("action"));
      int64_t id = parseInt(r.postFormValue("id"));
      if (action == "save") {
        // An id below 1 creates a row and any other updates one. The store splits at the same
        // point (id <= 0), which keeps the created and updated messages below true.
        auto saved = SaveAnnouncementAdmin(
            id, user->ID, TrimSpace(r.postFormValue("show_in_nav")) == "1", TrimSpace(r.postFormValue("nav_text_color")),
            parseSmallInt(r.postFormValue("sort_order")), parseSmallInt(r.postFormValue("status")),
            TrimSpace(r.postFormValue("title")), TrimSpace(r.postFormValue("body")));
        ok = saved.has_value();
        if (ok) {
          message = core::T(id < 1 ? "admin.ann.flash_created" : "admin.ann.flash_saved");
          outcome = id < 1 ? "created" : "updated";
        } else {
          message = shownError(saved.error().message);
        }
      } else if (action == "delete") {
        auto deleted = DeleteAnnouncementAdmin(id);
        ok = deleted.has_value();
        message = ok ? core::T("admin.ann.flash_deleted") : shownError(deleted.error().message);
        // Set even when the delete failed, but read only in the redirect, which needs ok.
        outcome = "deleted";
      } else {
        message = core::T("admin.ann.flash_unknown");
      }
    }
    // Script callers get status 200 for failures too; the ok flag carries the result.
    if (ajax) return core::jsonMsg(w, 200, ok, message);
    // A 303 makes the browser fetch the page with GET, so reloading it doesn't post the form
    // again. The outcome word must be one that the GET branch below knows.
    if (ok) return platform::http::redirect(w, r, "/admin/announcements?ok=" + outcome, 303);
    error = message;
    // A refused save gets its fields back. A failed delete leaves the form to ?edit= or the
    // defaults.
    if (TrimSpace(r.postFormValue("action")) == "save") posted = postedEdit(r);
  } else {
    // Only these three words produce a notice; other query text is ignored and never reaches the
    // page.
    std::string ok = TrimSpace(r.query().get("ok"));
    if (ok == "created") notice = core::T("admin.ann.flash_created");
    else if (ok == "updated") notice = core::T("admin.ann.flash_saved");
    else if (ok == "deleted") notice = core::T("admin.ann.flash_deleted");
  }
  renderAdmin(w, r, notice, error, std::move(posted));
}

void HandlePublicAnnouncements(Request& r, ResponseWriter& w) {
  if (r.path != "/announcements") return core::renderNotFound(w, r);
  int64_t id = parseInt(r.query().get("id"));
  if (id > 0) {
    // A missing row, a draft and a database error all take the same way out: the first list page
    // with the not-found message.
    if (auto a = GetAnnouncementPublic(id)) {
      Map detail;
      detail["ID"] = a->ID;
      detail["Title"] = a->Title;
      // GetAnnouncementPublic has already passed this body through SanitizePublicPageHTML. A body
      // taken from elsewhere needs the same step before it is handed over as HTML.
      detail["BodyHTML"] = Value::html(a->Body);
      detail["PublishedAtDisplay"] = formatAnnounceTime(a->PublishedAt);
      Map d;
      d["AnnouncementDetail"] = Value(std::move(detail));
      core::renderHTML(w, "public/announcement_detail.html",
                       core::baseTemplateData(&r, a->Title, "announcements", std::move(d)));
      return;
    }
    auto first = ListAnnouncementsPublic(1, kPublicPageSize);
    Map d;
    d["FlashError"] = core::T("announcements.not_found");
    d["AnnouncementList"] = Value(first ? mapPublicAnnounceList(first->items) : platform::view::List{});
    d["AnnouncementPage"] = 1;
    return renderList(w, r, std::move(d));
  }
  int page = parseSmallInt(r.query().get("page"));
  if (page < 1) page = 1;
  Map d;
  auto list = ListAnnouncementsPublic(page, kPublicPageSize);
  // The page is still rendered after a store error, with an empty list and a total of 0, hence no
  // next page.
  if (!list) d["FlashError"] = list.error().message;
  d["AnnouncementList"] = Value(list ? mapPublicAnnounceList(list->items) : platform::view::List{});
  d["AnnouncementPage"] = page;
  d["AnnouncementPrevPage"] = page > 1 ? page - 1 : 0;
  int64_t total = list ? list->total : 0;
  // 0 means there is no such page. With 51 announcements, page 2 covers 50, so the next is 3; page
  // 3 covers 75, so it is 0. The cast keeps the product from overflowing int at huge page numbers.
  d["AnnouncementNextPage"] = total > static_cast<int64_t>(kPublicPageSize) * page ? page + 1 : 0;
  renderList(w, r, std::move(d));
}

// On a store error or an empty result d is left untouched, so a failing announcement query doesn't
// stop the page that calls this.
void attachPublicNavAnnouncements(core::TemplateData& d) {
  auto list = ListAnnouncementsNav(10);
  if (!list || list->empty()) return;
  std::vector<core::NavPublicAnnouncement> out;
  for (const auto& a : *list) {
    std::string title = TrimSpace(a.Title);
    if (title.empty()) continue;
    out.push_back(core::NavPublicAnnouncement{a.ID, title, a.NavTextColor});
  }
  d.NavPublicAnnouncements = std::move(out);
}

}  // namespace admin
