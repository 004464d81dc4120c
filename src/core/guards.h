#pragma once
// Guards handlers call first. Each returns the signed-in user when the request may go on;
// otherwise it has written the answer and returns nullopt.
#include <optional>

#include "core/session.h"

namespace core {

// Without a session: 302 to "/login?redirect=" + the escaped request URI.
std::optional<SessionUser> requireLogin(platform::http::ResponseWriter& w, const platform::http::Request& r);
// As requireLogin; a signed-in non-administrator gets 403 "无权访问后台" (plain text).
std::optional<SessionUser> requireAdmin(platform::http::ResponseWriter& w, const platform::http::Request& r);
// Without a session 401 JSON (T("admin.error.session")); non-administrators 403 JSON
// (T("admin.error.forbidden")).
std::optional<SessionUser> requireAdminJSON(platform::http::ResponseWriter& w, const platform::http::Request& r);

}  // namespace core
