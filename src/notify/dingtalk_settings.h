#pragma once
// What DingTalk delivery reads of the merged configuration, taken as one snapshot per use.
#include <functional>
#include <string>
#include <string_view>

#include "core/config_types.h"
#include "platform/text/text.h"

namespace notify {

struct DingTalkEnv {
  bool loaded = false;            // a configuration is loaded
  core::DingTalkConfig dingtalk;  // after EffectiveDefaults
  bool debug = false;             // app.debug
  std::string appName;            // app.name as stored
  std::string siteURL;            // SiteURL()
};

// The current snapshot of the merged configuration (core::GetConfig).
DingTalkEnv dingTalkEnv();
// The dingtalk section after EffectiveDefaults; the defaults of an empty section without a configuration.
core::DingTalkConfig dingTalkConfig();

// Tests only: replaces the configuration as DingTalk delivery sees it; an empty function restores it.
void SetDingTalkEnvForTest(std::function<DingTalkEnv()> source);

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
