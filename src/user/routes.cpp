#include "user/routes.h"

#include "user/account_pages.h"
#include "user/alert_settings.h"
#include "user/captcha_api.h"
#include "user/login.h"
#include "user/monitor_api.h"
#include "user/monitor_pages.h"
#include "user/oauth_accounts.h"
#include "user/oauth_flow.h"
#include "user/register.h"
#include "user/share_pages.h"

namespace user {

void registerRoutes(platform::http::Router& rt) {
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

  // Sign-in and registration name GET and POST: a method-bound pattern such as
  // "GET /{stem}" of the custom pages would otherwise win over a pattern without a
  // method. The bare pattern gives every other method the handler's own refusal.
  for (const char* path : {"/login", "/register"}) {
    auto h = std::string(path) == "/login" ? HandleLogin : HandleRegister;
    rt.handle(std::string("GET ") + path, h);
    rt.handle(std::string("POST ") + path, h);
    rt.handle(path, h);
  }
  rt.handle("GET /logout", HandleLogout);
  for (const char* path : {"/user", "/user/"}) {
    rt.handle(std::string("GET ") + path, HandleUserIndex);
    rt.handle(path, HandleUserIndex);
  }
  rt.handle("/api/v1/captcha/new", HandleAPICaptchaNew);

  rt.handle("/oauth/start", HandleOAuthStart);
  rt.handle("/oauth/callback", HandleOAuthCallback);
  rt.handle("/api/user/oauth/status", HandleAPIUserOAuthStatus);
  rt.handle("/api/user/oauth/unlink", HandleAPIUserOAuthUnlink);
  rt.handle("/api/user/password", HandleAPIUserPassword);
  // Pages under /user/ name their methods to win over the "GET /user/" entry.
  rt.handle("GET /user/password", HandleUserPassword);
  rt.handle("POST /user/password", HandleUserPassword);
  rt.handle("/user/password", HandleUserPassword);
  rt.handle("GET /user/profile", HandleUserProfile);
  rt.handle("/user/profile", HandleUserProfile);
  rt.handle("GET /share/monitor", HandleShareMonitor);
  rt.handle("POST /share/unlock", HandleShareUnlock);
  rt.handle("GET /user/settings/alerts", HandleUserAlertSettings);
  rt.handle("POST /user/settings/alerts", HandleUserAlertSettings);
  rt.handle("POST /api/user/settings/alerts", HandleAPIAlertSettings);
  rt.handle("POST /api/user/dingtalk/test", HandleAPIDingTalkTest);
  rt.handle("GET /help/dingtalk", HandleHelpDingTalk);
}

}  // namespace user
