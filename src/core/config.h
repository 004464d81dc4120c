#pragma once
// config.json: loading, saving, the in-memory base configuration and the
// accessors everything else reads. GetConfig merges the runtime settings file
// (runtime_config.h) over the base; every caller gets its own copy.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_types.h"
#include "platform/result.h"

namespace core {

// Reads path ("config.json" when blank), fills defaults, normalises the logo
// fields, and makes the tree the base configuration. A missing ipgeo path makes
// it rewrite the file (failures only logged).
platform::Result<Config> LoadConfig(const std::string& path);

// Writes the config.json sections (server, database, app, admin, oauth2, ipgeo,
// language) to path via path+".tmp" and a rename, then makes cfg the base.
// A new file gets mode 0600 (it holds secrets); an existing stricter mode is kept.
// Legacy runtime sections (mail, dingtalk, monitor, probe_agent) already in the file are
// kept until the runtime settings file has taken them over.
platform::Result<void> SaveConfig(const std::string& path, Config& cfg);

// Runs mutator on the base configuration under the configuration lock, then saves
// it to the file the process loaded. The mutator must not call config functions.
platform::Result<void> UpdateAndSave(const std::function<platform::Result<void>(Config&)>& mutator);

// The merged configuration (base + runtime file); nullopt before LoadConfig.
std::optional<Config> GetConfig();

// The trusted proxy ranges of config.json (server.trusted_proxies), read per request without
// copying the configuration; nullptr when the key is absent or nothing is loaded, and then
// platform::net::defaultTrustedProxies() apply.
std::shared_ptr<const std::vector<platform::net::IPPrefix>> TrustedProxyRanges();

// The path LoadConfig last read ("" before).
std::string ConfigPath();

// The configuration file named when the process started (recorded once by main, before
// serving). The wizard reads and writes this file, so the process it restarts loads what it
// saved. "config.json" (in the working directory) when nothing was recorded.
void SetConfigFilePath(const std::string& path);
std::string ConfigFilePath();

// Joins p onto the directory of the configuration file (absolute, cleaned).
std::string ResolveUnderConfigDir(std::string_view p);

// Fills blank ipgeo paths with the defaults; true when one was filled.
bool EnsureIPGeoDefaults(Config* cfg);
bool diskIPGeoPathsComplete(const std::string& path);
void PersistIPGeoDefaultsIfNeeded();

// Accessors of the merged configuration.
std::string SiteURL();
std::string LanguageDefault();
bool LanguageSwitchEnabled();
std::string AppSiteName();
std::string AppSiteKeywords();
std::string AppSiteDescription();

// Site identity, from the product code recorded by SetOfficialBrand.
std::string DefaultSiteLogoText();
std::string ResolveDisplayLogoText(std::string_view text);
bool isStockSiteLogo(std::string_view name);
bool isOppositeBrandPackLogo(std::string_view name);

// Forgets the base configuration, its path and the runtime-file state, as at
// process start. For tests.
void ResetConfigState();

// Internal: a copy of the base configuration, read under the configuration lock.
std::optional<Config> baseConfigCopy();
// Internal: runs fn on the base configuration under the configuration lock (write).
void withBaseConfig(const std::function<void(Config&)>& fn);

}  // namespace core
