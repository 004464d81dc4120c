#pragma once
// Display labels for check intervals, monitor states and probe error types.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace monitor {

std::string FormatInterval(std::int64_t seconds);  // "2 小时", "90 分钟", "90 秒"
std::string StateLabel(std::int64_t state);        // "正常" / "异常" / "未知"
std::string StateBadgeClass(std::int64_t state);   // "success" / "danger" / "secondary"
// The translated label of "err_type_<type>"; the type itself (or "-") when no text exists.
std::string ErrorTypeLabel(std::string_view type);

// Replaces the translation lookup of ErrorTypeLabel (see notify/error_type_label.h).
using LabelTranslator = std::function<std::string(std::string_view key)>;
void SetLabelTranslator(LabelTranslator translate);

}  // namespace monitor
