#pragma once
// The user's monitor pages: the list (filter, page, summary, quota and the add/edit form's
// data), the detail page of one monitor with its newest checks, and the add and edit
// addresses, which show the list with that form open. Changes go through the monitor JSON API.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace user {

void HandleUserMonitors(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleUserMonitorAdd(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleUserMonitorEdit(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleUserMonitorDetail(platform::http::Request& r, platform::http::ResponseWriter& w);

// A legacy numeric address is answered with 302 to the reference address followed by suffix
// (query kept); returns whether it answered.
bool redirectMonitorCanonical(platform::http::ResponseWriter& w, const platform::http::Request& r, int64_t id,
                              bool legacy, std::string_view suffix = "");

// The interval in the page's language ("5 min", "2 h", "90 s").
std::string intervalText(int64_t seconds);

}  // namespace user
