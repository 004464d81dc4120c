#pragma once
// What mail delivery and the alert mails read from the merged configuration, copied at each call.
#include <cstdint>
#include <optional>
#include <string>

namespace notify {

// The mail section of the configuration (same fields as the settings file's "mail").
struct MailConfig {
  bool enable = false;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_user;
  std::string smtp_pass;
  std::string from_email;
  std::string from_name;
  std::string alert_email;
  std::int64_t daily_limit_alert = 0;
};

struct MailEnv {
  MailConfig mail;
  std::string appName;      // app.name, untrimmed
  std::string siteURL;      // SiteURL()
  std::string projectRoot;  // "" means the working directory
};

// nullopt when no configuration is loaded.
std::optional<MailEnv> currentMailEnv();

// Until the configuration module is wired in, tests and start-up set the environment directly.
void setMailEnvForTesting(std::optional<MailEnv> env);

}  // namespace notify
