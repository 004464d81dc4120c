#pragma once
// Wizard language codes.
#include <string>
#include <string_view>

namespace install {

// Trimmed and lower-cased; "zh", "zh_cn", "zh-hans" -> "zh-cn"; "en-us", "en-gb", "en_us" -> "en".
std::string InstallLangFolder(std::string_view code);

}  // namespace install
