#include "monitor/labels.h"

#include <fmt/format.h>

#include "core/i18n.h"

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

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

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
  std::string key = "err_type_" + std::string(trimSpace(type));
  std::string text = translate(key);
  if (text != key) return text;
  if (!type.empty()) return std::string(type);
  return "-";
}

}  // namespace monitor
