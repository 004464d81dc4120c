/*
 * Maps intervals, states and error types to display text, passing error types and their translator
 * on to the notify module.
 */
#include "monitor/labels.h"

#include <fmt/format.h>

#include "notify/error_type_label.h"

namespace monitor {

void SetLabelTranslator(LabelTranslator t) { notify::SetLabelTranslator(std::move(t)); }

std::string FormatInterval(std::int64_t seconds) {
  // Whole hours are tried before whole minutes: 7200 gives 2 hours, 5400 gives 90 minutes, and 0
  // or a negative value falls through to seconds.
  if (seconds > 0 && seconds % 3600 == 0) return fmt::format("{} 小时", seconds / 3600);
  if (seconds > 0 && seconds % 60 == 0) return fmt::format("{} 分钟", seconds / 60);
  return fmt::format("{} 秒", seconds);
}

std::string StateLabel(std::int64_t state) {
  switch (state) {
    case 1: return "正常";
    case 2: return "异常";
    default: return "未知";
  }
}

std::string StateBadgeClass(std::int64_t state) {
  switch (state) {
    case 1: return "success";
    case 2: return "danger";
    default: return "secondary";
  }
}

std::string ErrorTypeLabel(std::string_view type) { return notify::ErrorTypeLabel(type); }

}  // namespace monitor
