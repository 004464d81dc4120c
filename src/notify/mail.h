#pragma once
// Sending one HTML mail over SMTP with the merged mail settings, the site's daily limit of
// alert mails and the mail log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "notify/mail_settings.h"
#include "notify/smtp_client.h"
#include "platform/result.h"

namespace notify {

// An alert mail: needs mail.enable, is tested against and counted in the daily limit.
// Without a configuration or with mail.enable off: "mail disabled".
platform::Result<void> SendMailHTML(const std::string& to, const std::string& subject, const std::string& htmlBody,
                                    const std::string& mailType, std::int64_t relatedID);

// A configuration is loaded, mail.enable is on, smtp_host and from_email are non-blank.
bool MailAlertsEnabled();

// The admin console's test mail with settings that may not be saved yet: works while mail is
// off, neither tests nor counts the daily limit; logged as "admin_test" with related id 0.
platform::Result<void> SendAdminTestMail(const std::optional<MailConfig>& settings, const std::string& to,
                                         const std::string& subject, const std::string& htmlBody);

// The one sending routine. Refusals, in order: "config not loaded", "mail disabled",
// "mail not configured", "daily mail limit reached"; none of them touches the network,
// the counter or the log.
platform::Result<void> sendMailHTMLWithConfig(const MailConfig& settings, const std::string& to,
                                              const std::string& subject, const std::string& htmlBody,
                                              const std::string& mailType, std::int64_t relatedID, bool needsEnabled,
                                              bool countsDaily);

// The message: From, To, Subject (one encoded word), Content-Type, Content-Transfer-Encoding,
// an empty line, and the base64 body in 76-character lines (no CRLF after the last one).
std::string composeMailMessage(const MailConfig& settings, const std::string& to, const std::string& subject,
                               const std::string& htmlBody);

// Daily counter of alert mails, per local date (YYYY-MM-DD); limit 180 when 0 or negative.
bool checkDailyLimit(const MailEnv& merged);
void incDailyCount();
// Check and count in one step, so that concurrent senders cannot all pass a nearly spent limit:
// the local date the slot was taken on, or nullopt at the limit. A failed send hands its slot
// back (a no-op once the date has changed).
std::optional<std::string> reserveDailySlot(const MailEnv& merged);
void releaseDailySlot(const std::string& date);

// Test hooks: the clock the counter and the log read (Unix seconds), the SMTP time-outs, the
// port actually dialled for a configured port (the port still picks TLS, STARTTLS or plain),
// and forgetting the counter as a restart would.
void setMailClockForTesting(std::function<std::int64_t()> clock);
void setSMTPTimeoutsForTesting(std::optional<smtp::Timeouts> t);
void setSMTPDialPortForTesting(std::function<int(int configuredPort)> dialPort);
void resetDailyCountForTesting();

}  // namespace notify
