#pragma once
// The down, reminder and recovery alert mails (fixed Chinese texts).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace notify {

// Each returns at once; the mail is built and sent on the mail sender pool. Nothing happens
// without a configuration or while MailAlertsEnabled() is false.
void NotifyMonitorDown(const std::string& to, const std::string& name, const std::string& url,
                       const std::string& probeLabel, int expected, int actual, const std::string& errorType,
                       const std::string& detailURL, std::int64_t monitorID);
void NotifyMonitorDownReminder(const std::string& to, const std::string& name, const std::string& url,
                               const std::string& probeLabel, int expected, int actual,
                               const std::string& errorType, const std::string& detailURL, std::int64_t monitorID,
                               int reminderNo);
void NotifyMonitorRecovery(const std::string& to, const std::string& name, const std::string& url,
                           const std::string& probeLabel, int responseMs, const std::string& detailURL,
                           std::int64_t monitorID);

struct MailTemplate {
  std::string subject;
  std::string html;
};

// [{"id": "monitor_down", "name": "监控异常告警"}, {"id": "monitor_recovery", "name": "监控恢复通知"}]
std::vector<std::map<std::string, std::string>> MailTemplateOptions();
// The trimmed, lower-cased type when known, otherwise "monitor_down".
std::string normalizeMailTemplateType(const std::string& templateType);

// Builders.
MailTemplate buildMonitorDownMailWithReminder(const std::string& siteName, const std::string& name,
                                              const std::string& url, const std::string& probeLabel, int expected,
                                              int actual, const std::string& errorType, const std::string& detailURL,
                                              int reminderNo);
MailTemplate buildMonitorRecoveryMail(const std::string& siteName, const std::string& name, const std::string& url,
                                      const std::string& probeLabel, int responseMs, const std::string& detailURL);
// The page around the content; the footer links to SiteURL without trailing "/".
std::string mailLayout(const std::string& siteName, const std::string& heading, const std::string& monitorName,
                       const std::string& contentHTML, const std::string& tone);
std::string mailLayoutWithLink(const std::string& siteName, const std::string& heading,
                               const std::string& monitorName, const std::string& contentHTML,
                               const std::string& tone, const std::string& siteLink);
std::string mailActionLink(const std::string& url, const std::string& text);
std::string escapeHTML(const std::string& text);
// app.name when not empty (untrimmed), else "Tilvar".
std::string alertSiteName(const std::string& appName);

}  // namespace notify
