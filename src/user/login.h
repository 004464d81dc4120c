#pragma once
// Local sign-in, sign-out and the user-area entry.
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/view/value.h"

namespace user {

// GET and POST /login.
void HandleLogin(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /logout.
void HandleLogout(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /user, /user/ and every path below it that no other route takes.
void HandleUserIndex(platform::http::Request& r, platform::http::ResponseWriter& w);

// The form's captcha_key and captcha, checked once.
bool verifyAuthCaptcha(platform::http::Request& r);

// A new captcha drawn into the page (CaptchaKey, CaptchaImage) so the form works without
// script; it counts against the client's captcha limit and is left out once that is used up.
void attachPageCaptcha(platform::view::Map& data, const platform::http::Request& r);

}  // namespace user
