#pragma once
// What DingTalk delivery reads of the merged configuration, taken as one snapshot per use.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"

namespace notify {

// The dingtalk section, field for field.
struct DingTalkSettings {
  bool enabled = false;
  bool allow_insecure_webhook = false;
  std::vector<std::string> webhook_host_allowlist;
  int64_t daily_limit_alert = 0;
  std::string message_format;
  bool at_all_on_down = false;
  int64_t timeout_sec = 0;
  int64_t aggregate_window_sec = 0;
};

inline constexpr const char* kDingTalkRobotHost = "oapi.dingtalk.com";

// Defaults filled into a copy: allowlist, daily limit, format, time-out.
DingTalkSettings dingTalkEffectiveDefaults(DingTalkSettings s);

struct DingTalkEnv {
  bool loaded = false;        // a configuration is loaded
  DingTalkSettings dingtalk;  // after the defaults
  bool debug = false;         // app.debug
  std::string appName;        // app.name as stored
  std::string siteURL;        // SiteURL()
};

// The current snapshot (the merged configuration).
DingTalkEnv dingTalkEnv();
// dingTalkEnv().dingtalk; the defaults of an empty section without a configuration.
DingTalkSettings dingTalkConfig();

// Replaces where the snapshot comes from (tests; start-up before the config module is wired).
// An empty function restores the default source.
void SetDingTalkEnvSource(std::function<DingTalkEnv()> source);

// The translated label of a probe error type, in the site's default locale outside a request.
std::string dingTalkErrorTypeLabel(const std::string& errorType);

std::string dingTalkSiteName();
std::string dingTalkSiteURL();
std::string dingTalkSiteFooter();
// Local time as YYYY-MM-DD HH:MM:SS.
std::string dingTalkTimeStr();
bool dingTalkIsActionCard(const std::string& messageFormat);

inline bool isBlank(std::string_view s) { return platform::text::TrimSpaceView(s).empty(); }

}  // namespace notify
