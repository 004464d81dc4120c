#pragma once
// Sample and test alerts that carry links of this site (a monitor reference, the invite link):
// built here from monitor data and handed to the notify module for delivery.
#include <string>

#include "notify/alert_mail.h"
#include "platform/result.h"

namespace monitor {

// A sample mail for the admin preview and test; fails only with "config not loaded".
platform::Result<notify::MailTemplate> RenderMailTemplate(const std::string& templateType);

// The connection test of the alert settings: sent at once, outside the daily limit and the aggregation.
platform::Result<void> SendDingTalkTest(const std::string& webhook, const std::string& secret,
                                        const std::string& account);

}  // namespace monitor
