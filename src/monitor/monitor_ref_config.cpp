#include "monitor/monitor_ref_config.h"

#include "core/config.h"

namespace monitor::siteconfig {

namespace {
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }
}  // namespace

bool loaded() { return core::GetConfig().has_value(); }

std::string itemSecret() {
  auto cfg = core::GetConfig();
  return cfg ? cfg->app.item_url_secret : std::string();
}

platform::Result<void> storeItemSecretIfBlank(const std::string& secret) {
  // Under the configuration lock, so of two concurrent generations the first stored wins.
  return core::UpdateAndSave([&](core::Config& cfg) -> platform::Result<void> {
    if (blank(cfg.app.item_url_secret)) cfg.app.item_url_secret = secret;
    return {};
  });
}

std::string siteURL() { return core::SiteURL(); }

}  // namespace monitor::siteconfig
