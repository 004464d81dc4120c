// The shipped language packs: every key exists in both locales, and each key lives in
// exactly one file (a second definition would silently win or lose by file order).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace {

namespace fs = std::filesystem;

// key -> files (relative to the locale folder) that define it
std::map<std::string, std::set<std::string>> packKeys(const fs::path& dir) {
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    auto j = nlohmann::json::parse(in, nullptr, false);
    EXPECT_TRUE(j.is_object()) << e.path() << " is not a JSON object";
    if (!j.is_object()) continue;
    for (const auto& [k, v] : j.items()) keys[k].insert(fs::relative(e.path(), dir).string());
  }
  return keys;
}

TEST(LanguagePacks, BothLocalesHoldTheSameKeysEachInOneFile) {
  fs::path base = fs::path(TILVAR_SOURCE_DIR) / "site" / "language";
  auto en = packKeys(base / "en");
  auto zh = packKeys(base / "zh-cn");
  ASSERT_FALSE(en.empty());
  for (const auto& [k, files] : en) {
    EXPECT_TRUE(zh.contains(k)) << "zh-cn lacks " << k << " (en: " << *files.begin() << ")";
    EXPECT_EQ(files.size(), 1u) << "en defines " << k << " in " << files.size() << " files";
  }
  for (const auto& [k, files] : zh) {
    EXPECT_TRUE(en.contains(k)) << "en lacks " << k << " (zh-cn: " << *files.begin() << ")";
    EXPECT_EQ(files.size(), 1u) << "zh-cn defines " << k << " in " << files.size() << " files";
  }
}

}  // namespace
