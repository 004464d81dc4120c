/*
 * Builds a lookup key from an error type and asks the installed translator, or core::T, for its
 * text. A mutex covers only the swap and the pointer copy.
 */
#include "notify/error_type_label.h"

#include <memory>
#include <mutex>

#include "core/i18n.h"
#include "platform/text/text.h"

namespace notify {

namespace {

std::mutex translatorMu;
std::shared_ptr<const LabelTranslator> translator;

std::string translate(const std::string& key) {
  std::shared_ptr<const LabelTranslator> t;
  {
    // Copying the pointer keeps the translator alive through the unlocked call below, even if
    // SetLabelTranslator replaces it meanwhile.
    std::lock_guard lock(translatorMu);
    t = translator;
  }
  if (!t || !*t) return core::T(key);
  return (*t)(key);
}

}  // namespace

void SetLabelTranslator(LabelTranslator t) {
  auto next = std::make_shared<const LabelTranslator>(std::move(t));
  std::lock_guard lock(translatorMu);
  translator = std::move(next);
}

std::string ErrorTypeLabel(std::string_view type) {
  std::string key = "err_type_" + platform::text::TrimSpace(type);
  std::string text = translate(key);
  if (text != key) return text;
  if (!type.empty()) return std::string(type);
  return "-";
}

}  // namespace notify
