/*
 * Binds the addresses of the user area to their handlers on the router it is given. Some handlers
 * stand under both GET and POST of one address and choose by method, as HandleRegister does, so
 * the two lines belong together. The posts of the page forms are wrapped in formOnly.
 */
#include "user/routes.h"

#include "core/form_guard.h"
#include "user/account_pages.h"
#include "user/alert_settings.h"
#include "user/captcha_api.h"
#include "user/login.h"
#include "user/monitor_api.h"
#include "user/monitor_pages.h"
#include "user/oauth_accounts.h"
#include "user/oauth_flow.h"
#include "user/password.h"
#include "user/register.h"
#include "user/share_pages.h"

namespace user {

// Has to run before requests are served: it computes a full bcrypt hash on the way, and later
// sign-ins just read the kept result.
void registerRoutes(platform::http::Router& rt) {
  using core::formOnly;
  // Unknown sign-in names are checked against a fixed hash: make it before the first request.
  prepareDummyPasswordHash();
  rt.handle("GET /user/monitors", HandleUserMonitors);
  rt.handle("GET /user/monitors/add", HandleUserMonitorAdd);
  rt.handle("GET /user/monitors/{id}", HandleUserMonitorDetail);
  rt.handle("GET /user/monitors/{id}/edit", HandleUserMonitorEdit);
  rt.handle("GET /api/user/monitors", HandleAPIMonitorList);
  rt.handle("POST /api/user/monitors", HandleAPIMonitorCreate);
  rt.handle("PUT /api/user/monitors/{id}", HandleAPIMonitorUpdate);
  rt.handle("POST /api/user/monitors/{id}/pause", HandleAPIMonitorPause);
  rt.handle("DELETE /api/user/monitors/{id}", HandleAPIMonitorDelete);
  rt.handle("GET /api/user/monitors/{id}/logs", HandleAPIMonitorLogs);
  rt.handle("GET /api/user/monitors/{id}/stats", HandleAPIMonitorStats);

  // Every route names its methods: a method no pattern of a path takes falls to the
  // site's catch-all (the themed 404), and HEAD reaches the GET handlers.
  rt.handle("GET /login", HandleLogin);
  rt.handle("POST /login", formOnly(HandleLogin));
  rt.handle("GET /register", HandleRegister);
  // HandleRegister tells the two methods apart itself; formOnly wraps the post alone, so the page
  // stays reachable by a plain link.
  rt.handle("POST /register", formOnly(HandleRegister));
  rt.handle("GET /logout", HandleLogout);
  rt.handle("GET /user", HandleUserIndex);
  rt.handle("GET /user/", HandleUserIndex);
  rt.handle("GET /api/v1/captcha/new", HandleAPICaptchaNew);

  rt.handle("GET /oauth/start", HandleOAuthStart);
  // The provider sends the browser back here with a GET, its answer in the query.
  rt.handle("GET /oauth/callback", HandleOAuthCallback);
  rt.handle("GET /api/user/oauth/status", HandleAPIUserOAuthStatus);
  rt.handle("POST /api/user/oauth/unlink", HandleAPIUserOAuthUnlink);
  rt.handle("POST /api/user/password", HandleAPIUserPassword);
  rt.handle("GET /user/password", HandleUserPassword);
  rt.handle("POST /user/password", formOnly(HandleUserPassword));
  rt.handle("GET /user/profile", HandleUserProfile);
  rt.handle("GET /share/monitor", HandleShareMonitor);
  // This address has no GET: the unlock form is rendered in place by the share page's own handler,
  // and HandleShareUnlock redirects back after a correct password.
  rt.handle("POST /share/unlock", formOnly(HandleShareUnlock));
  rt.handle("GET /user/settings/alerts", HandleUserAlertSettings);
  rt.handle("POST /user/settings/alerts", formOnly(HandleUserAlertSettings));
  rt.handle("POST /api/user/settings/alerts", formOnly(HandleAPIAlertSettings));
  rt.handle("POST /api/user/dingtalk/test", HandleAPIDingTalkTest);
  rt.handle("GET /help/dingtalk", HandleHelpDingTalk);
}

}  // namespace user
