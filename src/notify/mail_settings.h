#pragma once
// What mail delivery and the alert mails read from the merged configuration, copied at each call.
#include <optional>
#include <string>

#include "core/config_types.h"

namespace notify {

using MailConfig = core::MailConfig;

struct MailEnv {
  MailConfig mail;
  std::string appName;      // app.name, untrimmed
  std::string siteURL;      // SiteURL()
  std::string projectRoot;  // ProjectRoot(); "" means the working directory
};

// nullopt when no configuration is loaded.
std::optional<MailEnv> currentMailEnv();

}  // namespace notify
