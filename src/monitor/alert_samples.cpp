/*
 * Builds a sample alert mail from fixed example values plus the configured site name and address,
 * and sends a DingTalk test message to the webhook it is given. Both hand a failure back to the
 * caller.
 */
#include "monitor/alert_samples.h"

#include "monitor/monitor_ref.h"
#include "monitor/share_token.h"
#include "notify/dingtalk.h"
#include "notify/mail_settings.h"
#include "platform/text/text.h"

namespace monitor {

platform::Result<notify::MailTemplate> RenderMailTemplate(const std::string& templateType) {
  auto env = notify::currentMailEnv();
  if (!env) return platform::fail("config not loaded");
  std::string site = notify::alertSiteName(env->appName);
  std::string detail = std::string(platform::text::TrimRightChar(env->siteURL, '/')) + MonitorUserPath(1);
  const std::string name = "示例站点 API";
  const std::string url = "https://example.com/health";
  // Only recovery is singled out: any other normalized type yields the down sample, so an
  // unfamiliar type is not an error.
  if (notify::normalizeMailTemplateType(templateType) == "monitor_recovery") {
    return notify::buildMonitorRecoveryMail(site, name, url, "主站", 128, detail);
  }
  return notify::buildMonitorDownMailWithReminder(site, name, url, "", 200, 503, "unexpected_status", detail, 0);
}

platform::Result<void> SendDingTalkTest(const std::string& webhook, const std::string& secret,
                                        const std::string& account) {
  auto [title, text] = notify::BuildDingTalkTestMarkdown(account);
  // The send's own result is returned, so the caller learns whether the test failed.
  return notify::SendDingTalkMessage(webhook, secret, title, text, false, BuildReferralURL(account),
                                     "邀请好友使用 Tilvar");
}

}  // namespace monitor
