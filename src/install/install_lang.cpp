/*
 * Reduces the spellings of a language code to one folder name, used for paths, cookies and
 * comparisons.
 */
#include "install/install_lang.h"

namespace install {

std::string InstallLangFolder(std::string_view code) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!code.empty() && sp(code.front())) code.remove_prefix(1);
  while (!code.empty() && sp(code.back())) code.remove_suffix(1);
  std::string c;
  // " ZH_CN " is "zh_cn" after this loop and "zh-cn" below; a result fed in again comes out
  // unchanged.
  for (char ch : code) c += (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch;
  if (c == "zh" || c == "zh_cn" || c == "zh-hans") return "zh-cn";
  if (c == "en-us" || c == "en-gb" || c == "en_us") return "en";
  return c;
}

}  // namespace install
