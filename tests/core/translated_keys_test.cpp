// Every key the code hands to a translator has a text in both shipped packs: a key
// without one reaches the user as the raw key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TILVAR_SOURCE_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys with a non-empty text in the locale's files (all of them: T falls back to the flat
// catalog of the whole pack), or only in one file when name is given.
std::set<std::string> packKeys(const fs::path& dir, const std::string& only = "") {
  std::set<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    if (!only.empty() && e.path().filename() != only) continue;
    auto j = nlohmann::json::parse(slurp(e.path()), nullptr, false);
    if (!j.is_object()) continue;
    for (const auto& [k, v] : j.items())
      if (v.is_string() && !v.get<std::string>().empty()) keys.insert(k);
  }
  return keys;
}

struct Use {
  std::string key;
  std::string where;
};

// Runs each pattern over every file with one of the extensions below root; group `group`
// of each match is a key.
std::vector<Use> collect(const fs::path& root, const std::set<std::string>& exts,
                         const std::vector<std::pair<std::regex, int>>& patterns) {
  std::vector<Use> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || !exts.contains(e.path().extension().string())) continue;
    std::string text = slurp(e.path());
    for (const auto& [re, group] : patterns) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        std::size_t line = 1 + std::count(text.begin(), text.begin() + it->position(0), '\n');
        out.push_back({(*it)[group].str(), fs::relative(e.path(), kSource).string() + ":" + std::to_string(line)});
      }
    }
  }
  return out;
}

void expectInBoth(const std::vector<Use>& uses, const std::set<std::string>& en, const std::set<std::string>& zh) {
  for (const auto& u : uses) {
    EXPECT_TRUE(en.contains(u.key)) << "en has no text for " << u.key << " (" << u.where << ")";
    EXPECT_TRUE(zh.contains(u.key)) << "zh-cn has no text for " << u.key << " (" << u.where << ")";
  }
}

TEST(TranslatedKeys, EveryKeyTheServerTranslatesHasATextInBothPacks) {
  auto en = packKeys(kSource / "site/language/en");
  auto zh = packKeys(kSource / "site/language/zh-cn");
  const std::string lit = R"re("([^"\\]+)")re";
  const std::string anyLit = R"re("[^"\\]*")re";
  // C++: T("k"), Tf("k", ...), TfArgs("k", ...), TL(locale, "k"), Tp("file", "k"), Tpf/TpfArgs("file", "k", ...).
  std::vector<std::pair<std::regex, int>> code = {
      {std::regex(R"(\b(?:T|Tf|TfArgs)\(\s*)" + lit), 1},
      {std::regex(R"(\bTL\([^,;"]*,\s*)" + lit), 1},
      {std::regex(R"(\b(?:Tp|Tpf|TpfArgs)\(\s*)" + anyLit + R"(\s*,\s*)" + lit), 1},
  };
  auto codeUses = collect(kSource / "src", {".cpp", ".h"}, code);
  ASSERT_FALSE(codeUses.empty());
  expectInBoth(codeUses, en, zh);

  // Templates: {{T "k"}}, (T "k"), {{Tf "k" ...}}, {{Tp "file" "k"}}, {{Tpf "file" "k" ...}}.
  std::vector<std::pair<std::regex, int>> tmpl = {
      {std::regex(R"((?:\{\{-?|\()\s*(?:T|Tf)\s+)" + lit), 1},
      {std::regex(R"((?:\{\{-?|\()\s*(?:Tp|Tpf)\s+)" + anyLit + R"(\s+)" + lit), 1},
  };
  auto tmplUses = collect(kSource / "site/template", {".html"}, tmpl);
  ASSERT_FALSE(tmplUses.empty());
  expectInBoth(tmplUses, en, zh);
}

TEST(TranslatedKeys, EveryKeyOfTheWizardPageIsInBothWizardPacks) {
  // The wizard reads only install.json of the chosen language.
  auto en = packKeys(kSource / "site/language/en", "install.json");
  auto zh = packKeys(kSource / "site/language/zh-cn", "install.json");
  std::vector<std::pair<std::regex, int>> page = {
      {std::regex(R"re(data-i18n(?:-[a-z]+)?="([^"]+)")re"), 1},
      {std::regex(R"re(\b(?:t|tf)\(\s*"([^"\\]+)")re"), 1},
      // Keys the script picks at run time (message tables, checks): every literal that names one.
      {std::regex(R"re("(install\.[a-z0-9_.]+)")re"), 1},
  };
  auto uses = collect(kSource / "site/install", {".html"}, page);
  ASSERT_FALSE(uses.empty());
  expectInBoth(uses, en, zh);
}

}  // namespace
