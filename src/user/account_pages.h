#pragma once
// The user's own account: the password endpoint, the own-password page (also the
// return page of account linking) and the profile page.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace user {

// POST /api/user/password.
void HandleAPIUserPassword(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET and POST /user/password.
void HandleUserPassword(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /user/profile.
void HandleUserProfile(platform::http::Request& r, platform::http::ResponseWriter& w);

// Message of a ?pwd code of the password page, "" for codes it does not know.
std::string passwordPageErrMsg(std::string_view code);

}  // namespace user
