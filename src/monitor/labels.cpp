#include "monitor/labels.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "platform/text/text.h"

#include <memory>
#include <mutex>

namespace monitor {

namespace {

std::mutex translatorMu;
std::shared_ptr<const LabelTranslator> translator;

std::string translate(const std::string& key) {
  std::shared_ptr<const LabelTranslator> t;
  {
    std::lock_guard lock(translatorMu);
    t = translator;
  }
  if (!t || !*t) return core::T(key);
  return (*t)(key);
}

using platform::text::TrimASCIISpaceView;

}  // namespace

void SetLabelTranslator(LabelTranslator t) {
  auto next = std::make_shared<const LabelTranslator>(std::move(t));
  std::lock_guard lock(translatorMu);
  translator = std::move(next);
}

std::string FormatInterval(std::int64_t seconds) {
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

std::string ErrorTypeLabel(std::string_view type) {
  std::string key = "err_type_" + std::string(TrimASCIISpaceView(type));
  std::string text = translate(key);
  if (text != key) return text;
  if (!type.empty()) return std::string(type);
  return "-";
}

}  // namespace monitor
