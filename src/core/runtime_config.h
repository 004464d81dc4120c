#pragma once
// cache/runtime_config.json: the mail, dingtalk, monitor and probe_agent sections
// that the admin settings pages change at run time. GetConfig (config.h) merges
// them over config.json and re-reads the file when it changes on disk.
#include <cstdint>
#include <optional>
#include <string>

#include "core/config_types.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace core {

struct RuntimeConfigFile {
  std::optional<MailConfig> mail;
  std::optional<DingTalkConfig> dingtalk;
  std::optional<MonitorConfig> monitor;
  std::optional<ProbeAgentConfig> probe_agent;
  std::int64_t updated_at = 0;
};

MailConfig DefaultMailConfig();
MonitorConfig DefaultMonitorConfig();
DingTalkConfig DefaultDingTalkConfig();
ProbeAgentConfig DefaultProbeAgentConfig();

// Installed-mode start-up: opens <root>/cache/runtime_config.json and seeds every
// missing section (from config.json's legacy sections when they hold settings),
// then moves the legacy sections out of config.json. An unreadable or broken file
// is renamed aside to runtime_config.json.bad-<unix time> first. Never fails.
void InitRuntimeCache(const std::string& projectRoot);

// The runtime file's path ("" until InitRuntimeCache or a save).
std::string RuntimeConfigPath();

// Merges each given section into the file and rewrites it; sections not given
// stay as stored. A mail patch whose smtp_pass is blank or "***" keeps the stored one.
platform::Result<void> SaveRuntimeConfig(const std::optional<MailConfig>& mail,
                                         const std::optional<MonitorConfig>& monitor,
                                         const std::optional<DingTalkConfig>& dingtalk,
                                         const std::optional<ProbeAgentConfig>& probe_agent);

// "***" when a mail password is stored, else "".
std::string MailPassMasked();

// Internal operations, exposed for tests.
bool legacyMailMeaningful(const MailConfig& m);
bool legacyMonitorMeaningful(const MonitorConfig& m);
bool legacyDingTalkMeaningful(const DingTalkConfig& d);
bool legacyProbeAgentMeaningful(const ProbeAgentConfig& p);
MailConfig mergeMailConfig(const MailConfig& base, const MailConfig* current, const MailConfig* patch);
MonitorConfig mergeMonitorConfig(const MonitorConfig& base, const MonitorConfig* current, const MonitorConfig* patch);
DingTalkConfig mergeDingTalkConfig(const DingTalkConfig& base, const DingTalkConfig* current,
                                   const DingTalkConfig* patch);
ProbeAgentConfig mergeProbeAgentConfig(const ProbeAgentConfig& base, const ProbeAgentConfig* current,
                                       const ProbeAgentConfig* patch);
platform::json::OrderedJson runtimeFileJSON(const RuntimeConfigFile& f);
platform::Result<RuntimeConfigFile> decodeRuntimeFile(const platform::json::OrderedJson& doc);

// Forgets the runtime path and overlay (used by ResetConfigState).
void resetRuntimeState();

}  // namespace core
