#pragma once
// The mail settings page's two JSON helpers: a sample alert mail to look at, and the same
// mail sent through SMTP settings that may not be saved yet.
#include <cstdint>
#include <optional>
#include <string>

#include "core/config_types.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace admin {

// The SMTP values a test may override; everything else comes from the saved section.
struct adminMailTestOverrides {
  std::string SmtpHost;
  std::int64_t SmtpPort = 0;
  std::string SmtpUser;
  std::string SmtpPass;
  std::string FromEmail;
  std::string FromName;
};

void HandleAdminMailPreview(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminMailTest(platform::http::Request& r, platform::http::ResponseWriter& w);
void registerMailPreviewRoutes(platform::http::Router& rt);

// A copy of the merged mail section with the non-blank overrides applied (a blank or
// "***" password and a port of 0 or less override nothing).
core::MailConfig mergeAdminTestMailConfig(const adminMailTestOverrides& o);

// The stored password may only travel to the server it was saved for: false when the
// test would send it to another host or account.
bool storedPasswordMayBeUsed(const core::MailConfig& saved, const core::MailConfig& merged,
                             const adminMailTestOverrides& o);

// The test-recipient pattern on the whole (lower-cased) address.
bool validTestRecipient(const std::string& addr);

}  // namespace admin
