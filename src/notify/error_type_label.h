#pragma once
// The translated label of a probe error type, as alert messages and monitor pages show it.
#include <functional>
#include <string>
#include <string_view>

namespace notify {

// The translated label of "err_type_<type>" (the type trimmed); the type itself (or "-") when no
// text exists.
std::string ErrorTypeLabel(std::string_view type);

// Replaces the translation lookup (core::T: the request's locale, else the site default); must
// return the key itself when nothing is found. An empty function restores core::T.
using LabelTranslator = std::function<std::string(std::string_view key)>;
void SetLabelTranslator(LabelTranslator translate);

}  // namespace notify
