#pragma once
// The monitor, mail and DingTalk settings pages: each shows the effective values of its
// runtime section and saves that section alone into cache/runtime_config.json.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_types.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace admin {

void HandleAdminSettingsMonitor(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminSettingsMail(platform::http::Request& r, platform::http::ResponseWriter& w);
void HandleAdminSettingsDingTalk(platform::http::Request& r, platform::http::ResponseWriter& w);

void registerSettingsPageRoutes(platform::http::Router& rt);

// The form value trimmed and read as a base-10 integer with an optional sign; blank,
// unparsable or out-of-range text gives def.
std::int64_t adminFormParseInt(platform::http::Request& r, std::string_view field, std::int64_t def);
// True only for the exact value "1".
bool adminFormParseBool(platform::http::Request& r, std::string_view field);
// A posted settings form: an unreadable form, or one that lacks a field of required (the
// fields its page always sends), is a 400; a refused input answers its message (JSON to the
// page script, plain text without it, nothing saved); a save answers savedKey's text to the
// script, else redirects to redirectTo.
void answerSettingsSave(platform::http::Request& r, platform::http::ResponseWriter& w,
                        const std::vector<std::string_view>& required,
                        const std::function<platform::Result<void>(platform::http::Request&)>& save,
                        std::string_view savedKey, std::string_view redirectTo);
// The integer rule on a text (shared with the mail test's query values).
std::int64_t parseFormInt(std::string_view value, std::int64_t def);

// The section patches the three pages post. A patch error is a refusal of the input
// (nothing saved); the save error is that of SaveRuntimeConfig.
platform::Result<core::MonitorConfig> monitorPatchFromForm(platform::http::Request& r);
core::MailConfig mailPatchFromForm(platform::http::Request& r);
core::DingTalkConfig dingTalkPatchFromForm(platform::http::Request& r);

platform::Result<void> saveAdminMonitorSettings(platform::http::Request& r);
platform::Result<void> saveAdminMailSettings(platform::http::Request& r);
platform::Result<void> saveAdminDingTalkSettings(platform::http::Request& r);

// A probe User-Agent is sent as a header line: no control characters.
bool validUserAgent(std::string_view ua);

}  // namespace admin
