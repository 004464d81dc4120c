#include "notify/mail_settings.h"

#include <filesystem>

#include "core/config.h"

namespace notify {

std::optional<MailEnv> currentMailEnv() {
  auto cfg = core::GetConfig();
  if (!cfg) return std::nullopt;
  MailEnv env;
  env.mail = cfg->mail;
  env.appName = cfg->app.name;
  env.siteURL = core::SiteURL();
  std::string path = core::ConfigPath();
  if (path.find_first_not_of(" \t\r\n") != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) env.projectRoot = abs.parent_path().string();
  }
  return env;
}

}  // namespace notify
