#include "notify/dingtalk_settings.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "notify/dingtalk_strings.h"

namespace notify {

namespace {

std::mutex g_mu;
std::function<DingTalkEnv()> g_source;
std::function<std::string(const std::string&)> g_labeler;

DingTalkEnv defaultSource() {
  // Until the configuration module is wired in, nothing is configured.
  DingTalkEnv env;
  env.dingtalk = dingTalkEffectiveDefaults({});
  return env;
}

}  // namespace

using dingtalk_text::blank;
using dingtalk_text::lower;
using dingtalk_text::trim;

DingTalkSettings dingTalkEffectiveDefaults(DingTalkSettings s) {
  if (s.webhook_host_allowlist.empty()) s.webhook_host_allowlist = {kDingTalkRobotHost};
  if (s.daily_limit_alert <= 0) s.daily_limit_alert = 200;
  if (blank(s.message_format)) s.message_format = "markdown";
  if (s.timeout_sec <= 0) s.timeout_sec = 10;
  return s;
}

void SetDingTalkEnvSource(std::function<DingTalkEnv()> source) {
  std::lock_guard lk(g_mu);
  g_source = std::move(source);
}

DingTalkEnv dingTalkEnv() {
  std::function<DingTalkEnv()> src;
  {
    std::lock_guard lk(g_mu);
    src = g_source;
  }
  DingTalkEnv env = src ? src() : defaultSource();
  env.dingtalk = dingTalkEffectiveDefaults(std::move(env.dingtalk));
  return env;
}

DingTalkSettings dingTalkConfig() {
  DingTalkEnv env = dingTalkEnv();
  if (!env.loaded) return dingTalkEffectiveDefaults({});
  return env.dingtalk;
}

void SetDingTalkErrorTypeLabeler(std::function<std::string(const std::string&)> labeler) {
  std::lock_guard lk(g_mu);
  g_labeler = std::move(labeler);
}

std::string dingTalkErrorTypeLabel(const std::string& errorType) {
  std::function<std::string(const std::string&)> fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_labeler;
  }
  if (fn) return fn(errorType);
  return errorType.empty() ? "-" : errorType;
}

std::string dingTalkSiteName() {
  DingTalkEnv env = dingTalkEnv();
  std::string name = trim(env.appName);
  return name.empty() ? "Tilvar" : name;
}

std::string dingTalkSiteURL() {
  DingTalkEnv env = dingTalkEnv();
  std::string u = env.loaded ? env.siteURL : std::string();
  if (u.empty()) u = "http://127.0.0.1:8282";
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u.empty() ? "http://127.0.0.1:8282" : u;
}

std::string dingTalkSiteFooter() {
  return fmt::format("\n\n---\n\n[{}]({}/)", dingTalkSiteName(), dingTalkSiteURL());
}

std::string dingTalkTimeStr() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool dingTalkIsActionCard(const std::string& messageFormat) {
  return lower(messageFormat) == "actioncard";
}

}  // namespace notify
