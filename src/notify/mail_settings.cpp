/*
 * Builds one owned value from the loaded configuration and two core lookups, returning early when
 * no configuration is loaded.
 */
#include "notify/mail_settings.h"

#include "core/config.h"
#include "core/startup.h"

namespace notify {

std::optional<MailEnv> currentMailEnv() {
  auto cfg = core::GetConfig();
  if (!cfg) return std::nullopt;
  MailEnv env;
  env.mail = cfg->mail;
  env.appName = cfg->app.name;
  env.siteURL = core::SiteURL();
  env.projectRoot = core::ProjectRoot();
  return env;
}

}  // namespace notify
