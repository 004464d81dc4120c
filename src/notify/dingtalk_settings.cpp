/*
 * Supplies configuration values to DingTalk delivery, along with the site name, URL, footer and
 * time used in messages. The configuration accessors go through dingTalkEnv, which takes a fresh
 * snapshot from the test source if one is set, else from the loaded configuration. Two successive
 * calls can therefore see different configurations.
 */
#include "notify/dingtalk_settings.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/config.h"
#include "notify/error_type_label.h"
#include "platform/text/text.h"

namespace notify {

namespace {

std::mutex g_mu;
std::function<DingTalkEnv()> g_source;

DingTalkEnv fromConfig() {
  DingTalkEnv env;
  auto cfg = core::GetConfig();
  // Without a configuration, loaded stays false and the other fields keep their initial values.
  if (!cfg) return env;
  env.loaded = true;
  env.dingtalk = cfg->dingtalk;
  env.debug = cfg->app.debug;
  env.appName = cfg->app.name;
  env.siteURL = core::SiteURL();
  return env;
}

}  // namespace

void SetDingTalkEnvForTest(std::function<DingTalkEnv()> source) {
  std::lock_guard lk(g_mu);
  g_source = std::move(source);
}

DingTalkEnv dingTalkEnv() {
  std::function<DingTalkEnv()> src;
  {
    std::lock_guard lk(g_mu);
    // Copied under the lock and called after its release, so a source may itself use these
    // functions without deadlocking.
    src = g_source;
  }
  DingTalkEnv env = src ? src() : fromConfig();
  env.dingtalk = env.dingtalk.EffectiveDefaults();
  return env;
}

core::DingTalkConfig dingTalkConfig() {
  DingTalkEnv env = dingTalkEnv();
  if (!env.loaded) return core::DingTalkConfig{}.EffectiveDefaults();
  return env.dingtalk;
}

std::string dingTalkErrorTypeLabel(const std::string& errorType) { return ErrorTypeLabel(errorType); }

std::string dingTalkSiteName() {
  DingTalkEnv env = dingTalkEnv();
  std::string name = platform::text::TrimSpace(env.appName);
  return name.empty() ? "Tilvar" : name;
}

std::string dingTalkSiteURL() {
  DingTalkEnv env = dingTalkEnv();
  std::string u = env.loaded ? env.siteURL : std::string();
  if (u.empty()) u = "http://127.0.0.1:8282";
  while (!u.empty() && u.back() == '/') u.pop_back();
  // Trailing slashes go because the footer adds its own; a value made only of slashes falls back
  // to the default.
  return u.empty() ? "http://127.0.0.1:8282" : u;
}

std::string dingTalkSiteFooter() {
  return fmt::format("\n\n---\n\n[{}]({}/)", dingTalkSiteName(), dingTalkSiteURL());
}

std::string dingTalkTimeStr() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local tm, so concurrent callers do not share a buffer.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool dingTalkIsActionCard(const std::string& messageFormat) {
  return platform::text::ToLower(messageFormat) == "actioncard";
}

}  // namespace notify
