#pragma once
// Page templates: the 44 files of template/default, their set with the template
// functions, rendering a page, cache-busting asset links, the plain-text sanitiser.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_data.h"
#include "core/startup.h"
#include "platform/result.h"
#include "platform/view/template.h"

namespace core {

// template/default/<folder>/<file> of the 44 files, in load order.
std::vector<std::string> templatePaths();
// Parses every file into a new set; only a complete success replaces the current set.
platform::Result<void> ReloadTemplates();
// Renders the named page from its own copy of data, filling the defaults every page gets.
platform::Result<std::string> Render(std::string_view name, TemplateData data);
void applyLangSwitcher(TemplateData& data);

// path?v=<modification time of the file behind it> (or the build version).
std::string AssetURL(std::string_view path);
std::string resolveAssetVersion(std::string_view path);
int64_t assetFileModTime(std::string_view path);
std::vector<std::string> assetDiskCandidates(std::string_view path);

// Trims, drops script elements with their content and every other tag.
std::string SanitizePlainText(std::string_view text);

// ---- template functions
// The integer reading shared by unixTime, asInt and monitorRef.
int64_t coerceUnix(const platform::view::Value& v);
// The 32 functions pages call.
platform::view::FuncMap templateFuncs();
// Replaces one of them (monitorRef, formatInterval, stateLabel, stateBadge,
// errorTypeLabel come from the monitoring engine); call before ReloadTemplates.
void RegisterTemplateFunc(const std::string& name, platform::view::Func f);

}  // namespace core

namespace core {
// Start-up: loads the templates or ends the process with "模板加载失败: <error>".
void loadTemplatesOrExit();
}  // namespace core
