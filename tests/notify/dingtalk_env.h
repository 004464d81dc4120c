#pragma once
// Settings snapshots for the DingTalk tests.
#include <regex>
#include <string>

#include "notify/dingtalk_settings.h"

namespace dingtalk_testing {

inline notify::DingTalkEnv enabledEnv(const std::string& host) {
  notify::DingTalkEnv env;
  env.loaded = true;
  env.dingtalk.enabled = true;
  env.dingtalk.webhook_host_allowlist = {host};
  env.dingtalk.timeout_sec = 5;
  env.siteURL = "https://status.example.com/";
  return env;
}

inline void useEnv(const notify::DingTalkEnv& env) {
  notify::SetDingTalkEnvForTest([env] { return env; });
}

// The time row changes with the clock; tests compare texts with it fixed.
inline std::string fixTime(const std::string& text) {
  static const std::regex re(R"(\*\*时间\*\*：\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_replace(text, re, "**时间**：T");
}

}  // namespace dingtalk_testing
