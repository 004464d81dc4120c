#pragma once
// The public share page of one monitor (GET /share/monitor?t=<share token>) and the unlock
// form in front of it when the owner set an alert-detail password (POST /share/unlock).
#include <cstdint>
#include <string_view>

#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace user {

// The owner named by a return address: a monitor or report share link (path ending in
// /share/monitor or /share/report with a valid t), or a /user/monitors/<ref or id> page of an
// active or paused monitor. 0 for anything else.
std::int64_t shareOwnerUserIDFromURL(platform::db::Database* db, std::string_view address);

void renderShareUnlockPage(platform::http::ResponseWriter& w, const platform::http::Request& r,
                           std::string_view returnURL, std::string_view error, int status = 200);
// True when the visitor may see the owner's pages; otherwise the unlock page is written.
bool requireSharePageAccess(platform::http::ResponseWriter& w, const platform::http::Request& r,
                            std::int64_t ownerID);

void HandleShareMonitor(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleShareUnlock(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace user
