// The shipped language packs: every key exists in both locales, and each key lives in
// exactly one file (a second definition would silently win or lose by file order).
// The files under public/ are page content (one page's title and body each, the same two
// keys in every file), checked on their own: both locales ship the same pages, each with
// a title and a body, and no translation file uses their keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace {

namespace fs = std::filesystem;

bool pageContentFile(const fs::path& rel) { return *rel.begin() == "public"; }

nlohmann::json readObject(const fs::path& p) {
  std::ifstream in(p);
  auto j = nlohmann::json::parse(in, nullptr, false);
  EXPECT_TRUE(j.is_object()) << p << " is not a JSON object";
  return j.is_object() ? j : nlohmann::json::object();
}

struct Pack {
  std::map<std::string, std::set<std::string>> keys;  // key -> translation files defining it
  std::map<std::string, nlohmann::json> pages;        // public/<stem>.json -> content
};

Pack readPack(const fs::path& dir) {
  Pack p;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    fs::path rel = fs::relative(e.path(), dir);
    auto j = readObject(e.path());
    if (pageContentFile(rel)) {
      p.pages[rel.string()] = j;
      continue;
    }
    for (const auto& [k, v] : j.items()) p.keys[k].insert(rel.string());
  }
  return p;
}

TEST(LanguagePacks, BothLocalesHoldTheSameKeysEachInOneFile) {
  fs::path base = fs::path(TILVAR_SOURCE_DIR) / "site" / "language";
  auto en = readPack(base / "en").keys;
  auto zh = readPack(base / "zh-cn").keys;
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

TEST(LanguagePacks, BothLocalesShipTheSamePublicPagesWithTitleAndBody) {
  fs::path base = fs::path(TILVAR_SOURCE_DIR) / "site" / "language";
  Pack en = readPack(base / "en");
  Pack zh = readPack(base / "zh-cn");
  std::set<std::string> enPages, zhPages;
  for (const auto& [f, _] : en.pages) enPages.insert(f);
  for (const auto& [f, _] : zh.pages) zhPages.insert(f);
  EXPECT_EQ(enPages, zhPages);
  for (const Pack* p : {&en, &zh}) {
    for (const auto& [file, content] : p->pages) {
      for (const char* key : {"page.title", "page.body"}) {
        ASSERT_TRUE(content.contains(key) && content[key].is_string()) << file << " lacks " << key;
        EXPECT_FALSE(content[key].get<std::string>().empty()) << file << " " << key;
        EXPECT_FALSE(p->keys.contains(key)) << "a translation file defines the page key " << key;
      }
      EXPECT_EQ(content.size(), 2u) << file;
    }
  }
}

}  // namespace
