/*
 * Serves the public page of one monitor and the form that unlocks it. HandleShareMonitor verifies
 * the link's token, and requireSharePageAccess either lets the visit through or renders the unlock
 * form with the page's own address in it. HandleShareUnlock gets that address back, works out the
 * owner from it, checks the password under the guess limits, sets the access cookie and redirects
 * to the same page, which then passes. The address is thus the one thing that ties an unlock
 * attempt to an owner.
 */
#include "user/share_pages.h"

#include "core/config.h"
#include "core/database.h"
#include "core/i18n.h"
#include "core/middleware.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "core/session.h"
#include "monitor/check_log_tables.h"
#include "monitor/monitor_ref.h"
#include "monitor/share_token.h"
#include "platform/http/url.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/text/url.h"
#include "user/guess_limits.h"
#include "user/monitor_pages.h"
#include "user/share_access.h"

namespace user {

namespace http = platform::http;
namespace view = platform::view;
using platform::db::toInt64;
using platform::db::toString;
using platform::text::TrimSpace;

namespace {

// The monitor as the share page shows it, read once from its row.
struct SharedMonitor {
  std::int64_t id = 0;
  std::int64_t userID = 0;
  std::string name;
  std::string url;
  std::int64_t expectedStatus = 0;
  std::int64_t currentState = 0;
  std::int64_t lastStatusCode = 0;
  std::int64_t lastResponseMs = 0;
  std::string lastError;
  std::int64_t lastCheckedAt = 0;
  std::int64_t intervalSec = 0;
  std::int64_t consecutiveFailures = 0;

  // The column names must match the SELECT in HandleShareMonitor; a new field needs a change
  // there, here and in view().
  static SharedMonitor fromRow(const platform::db::Row& row) {
    SharedMonitor m;
    m.id = toInt64(row, "id");
    m.userID = toInt64(row, "user_id");
    m.name = toString(row, "name");
    m.url = toString(row, "url");
    m.expectedStatus = toInt64(row, "expected_status");
    m.currentState = toInt64(row, "current_state");
    m.lastStatusCode = toInt64(row, "last_status_code");
    m.lastResponseMs = toInt64(row, "last_response_ms");
    m.lastError = toString(row, "last_error");
    m.lastCheckedAt = toInt64(row, "last_checked_at");
    m.intervalSec = toInt64(row, "interval_sec");
    m.consecutiveFailures = toInt64(row, "consecutive_failures");
    return m;
  }

  // The page never receives the full address: only its masked form.
  view::Map view() const {
    return view::Map{{"id", id},
                     {"user_id", userID},
                     {"name", name},
                     {"url_mask", monitor::MaskMonitorURL(url)},
                     {"expected_status", expectedStatus},
                     {"current_state", currentState},
                     {"last_status_code", lastStatusCode},
                     {"last_response_ms", lastResponseMs},
                     {"last_error", lastError},
                     {"last_checked_at", lastCheckedAt},
                     {"interval_sec", intervalSec},
                     {"interval_text", intervalText(intervalSec)},
                     {"consecutive_failures", consecutiveFailures}};
  }
};

// Copies six named columns, so whatever else a log row holds stays off the public page.
view::Map checkLogView(const platform::db::Row& row) {
  return view::Map{{"status_code", toInt64(row, "status_code")}, {"response_ms", toInt64(row, "response_ms")},
                   {"is_up", toInt64(row, "is_up")},             {"error_type", toString(row, "error_type")},
                   {"error_message", toString(row, "error_message")}, {"checked_at", toInt64(row, "checked_at")}};
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view key) {
  return TrimSpace(http::parseQuery(rawQuery).get(key));
}

// Lets "/share/monitor/" match like "/share/monitor", and lets the site address be joined to a
// target that starts with '/'. A string of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

platform::db::Database* siteDB() { return core::GetDB().get(); }

}  // namespace

// Finds whose pages an address belongs to, 0 when it names nobody. The two share links carry the
// owner inside their signed token and need no database; a monitor page carries just the monitor,
// so its owner is read from the table. The path decides which kind of token is expected, since
// monitor and report links both use the parameter t.
std::int64_t shareOwnerUserIDFromURL(platform::db::Database* db, std::string_view addressIn) {
  std::string address = TrimSpace(addressIn);
  if (address.empty()) return 0;
  auto u = platform::text::ParseURL(address);
  if (!u) return 0;
  std::string t = firstQueryValue(u->raw_query, "t");
  std::string path = trimTrailingSlashes(u->path);
  if (path.ends_with("/share/monitor") && !t.empty()) {
    if (auto c = monitor::VerifyMonitorShareToken(t)) return c->userID;
  }
  if (path.ends_with("/share/report") && !t.empty()) {
    if (auto c = monitor::VerifyReportShareToken(t)) return c->userID;
  }
  constexpr std::string_view kUserMonitors = "/user/monitors/";
  // For "/user/monitors/42/" the trailing slash is already gone and seg becomes "42". A bare
  // "/user/monitors/" has been cut to "/user/monitors", no longer contains the prefix and gives no
  // owner.
  if (auto at = path.find(kUserMonitors); db != nullptr && at != std::string::npos) {
    std::string_view seg(path);
    seg.remove_prefix(at + kUserMonitors.size());
    while (!seg.empty() && seg.front() == '/') seg.remove_prefix(1);
    while (!seg.empty() && seg.back() == '/') seg.remove_suffix(1);
    auto parsed = monitor::ParseMonitorPathSegment(seg);
    if (parsed.id > 0) {
      // The same status filter as the share page, so a monitor that page would not show yields no
      // owner here. A failed query also ends in 0.
      auto v = db->GetOnePrepared("SELECT user_id FROM tl_monitors WHERE id=? AND status IN (1,2)", {parsed.id});
      if (v && !v->isNull()) return toInt64(*v);
    }
  }
  return 0;
}

// returnURL has to come back as return_url with the password: without it HandleShareUnlock finds
// no owner and answers 404.
void renderShareUnlockPage(http::ResponseWriter& w, const http::Request& r, std::string_view returnURL,
                           std::string_view error, int status) {
  auto d = core::baseTemplateData(&r, core::T("share_unlock_title"), "share",
                                  view::Map{{"ReturnURL", std::string(returnURL)}, {"Error", std::string(error)}});
  d.Description = core::T("share_unlock_desc");
  core::renderHTML(w, "public/share_unlock.html", std::move(d), status);
}

// On false the response is already written, so the caller must return without writing more. The
// return address keeps the query because the token in it is what leads the unlock handler back to
// the owner.
bool requireSharePageAccess(http::ResponseWriter& w, const http::Request& r, std::int64_t ownerID) {
  if (HasSharePageAccess(r, siteDB(), ownerID)) return true;
  renderShareUnlockPage(w, r, trimTrailingSlashes(core::SiteURL()) + r.target, "");
  return false;
}

void HandleShareMonitor(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") return http::error(w, "Method Not Allowed", 405);
  auto claims = monitor::VerifyMonitorShareToken(TrimSpace(r.query().get("t")));
  if (!claims) return core::renderNotFound(w, r);
  // Stands before the reads below, so a visitor without access learns nothing about whether the
  // monitor still exists.
  if (!requireSharePageAccess(w, r, claims->userID)) return;
  // A failed read is no answer about the monitor: a 404 would tell the visitor the link is dead.
  auto readFailed = [&](std::string_view message) {
    platform::log::printf("warn: shared monitor: {}", message);
    http::error(w, core::T("error_db"), 500);
  };
  auto* db = siteDB();
  if (db == nullptr) return readFailed("no database");
  // Both ids come from the token and both must match: once a monitor has passed to another user,
  // the old link finds no row.
  auto row = db->GetRowPrepared(
      "SELECT id, user_id, name, url, expected_status, current_state, last_status_code, last_response_ms, "
      "last_error, last_checked_at, interval_sec, consecutive_failures FROM tl_monitors WHERE id=? AND user_id=? "
      "AND status IN (1,2)",
      {claims->monitorID, claims->userID});
  if (!row) return readFailed(row.error().message);
  // row covers the query itself, *row whether a record came back: a failure above is a 500, an
  // absent record here a 404.
  if (!*row) return core::renderNotFound(w, r);
  auto status = db->GetOnePrepared("SELECT status FROM tl_users WHERE id=?", {claims->userID});
  if (!status) return readFailed(status.error().message);
  // A link stops working while its owner's account is not in status 1, and the answer is the same
  // 404 as for a dead link.
  if (status->isNull() || toInt64(*status) != 1) return core::renderNotFound(w, r);
  SharedMonitor m = SharedMonitor::fromRow(**row);

  monitor::CheckLogQuery q;
  q.MonitorID = m.id;
  q.Limit = 15;
  view::List logs;
  // A failed log query does not sink the page: the monitor is still shown with an empty list, and
  // the error is handed to renderReadPage below.
  auto rows = monitor::QueryCheckLogs(*db, q);
  if (rows)
    for (const auto& lr : *rows) logs.emplace_back(checkLogView(lr));

  auto d = core::baseTemplateData(&r, m.name, "share", view::Map{{"Monitor", m.view()}, {"Logs", std::move(logs)}});
  d.Description = core::T("share_monitor_desc");
  core::renderReadPage(w, "public/share_monitor.html", std::move(d), "shared monitor checks",
                       rows ? std::nullopt : std::optional(rows.error()));
}

void HandleShareUnlock(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") return http::error(w, "Method Not Allowed", 405);
  if (!r.parseForm()) return renderShareUnlockPage(w, r, "", core::T("error_bad_request"));
  // The return address may come in the query too; the password only from the posted form,
  // never from the address, where logs keep it.
  std::string returnURL = TrimSpace(r.formValue("return_url"));
  auto* db = siteDB();
  std::int64_t owner = shareOwnerUserIDFromURL(db, returnURL);
  // Covers an empty address, an unknown path and a token that does not verify; none of them leads
  // to a password check.
  if (owner <= 0) return core::renderNotFound(w, r);
  std::string password = TrimSpace(r.postFormValue("password"));
  auto hash = LoadUserAlertDetailPasswordHash(db, owner);
  if (!hash) return renderShareUnlockPage(w, r, returnURL, core::T("error_db"));
  // An owner without a password skips the limits and the cookie, and the visitor is simply sent
  // back.
  if (!hash->empty()) {
    std::string ipKey = core::clientLimitKey(r);
    // The per-owner cap over all addresses spares the owner's own signed-in view.
    auto viewer = core::GetSessionUser(r);
    // For owner 7 the cap is off when user 7 is signed in, and on for user 8 or a visitor without
    // a session. The same value must go to shareUnlockAcquire and shareUnlockSucceeded, so that
    // both speak of the same counters.
    bool ownerCap = !(viewer && viewer->ID == owner);
    // Counted before the slow check, so that attempts sent together cannot all be checked.
    if (auto take = shareUnlockAcquire(owner, ipKey, ownerCap); take != ShareUnlockTake::Taken) {
      return renderShareUnlockPage(
          w, r, returnURL,
          core::T(take == ShareUnlockTake::OwnerCapped ? "share_unlock_owner_locked" : "share_unlock_locked"), 429);
    }
    // Returns without calling shareUnlockSucceeded, so a wrong password leaves its attempt
    // counted.
    if (!VerifyAlertDetailPassword(*hash, password)) {
      return renderShareUnlockPage(w, r, returnURL, core::T("share_unlock_wrong_password"));
    }
    shareUnlockSucceeded(owner, ipKey, ownerCap);
    SetShareAccessCookie(w, r, owner);
  }
  // Only the path and query of the address count: the visitor stays on this site.
  std::string target = "/";
  if (auto u = platform::text::ParseURL(returnURL)) {
    // An address with path "/share/monitor" and query "t=abc" becomes "/share/monitor?t=abc";
    // scheme and host are dropped. If safeRedirect gives back nothing, the target stays "/".
    std::string local = u->path + (u->raw_query.empty() ? "" : "?" + u->raw_query);
    if (std::string safe = core::safeRedirect(local); !safe.empty()) target = safe;
  }
  // The browser follows with a GET that carries the new cookie, so requireSharePageAccess lets it
  // through this time.
  http::redirect(w, r, target, 302);
}

}  // namespace user
