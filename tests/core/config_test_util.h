/*
 * Gives a test its own directory on disk and clears the configuration and brand state before and
 * after it. The directory belongs to the fixture as a member, so it exists before SetUp runs and
 * is removed only after TearDown has finished.
 */
#pragma once
// A scratch project directory per test, and a clean configuration state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/official_brand.h"
#include "platform/fs/fs.h"

namespace configtest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tilvar-cfg-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    auto r = platform::fs::WriteFile(file(rel), text, 0644);
    if (!r) throw std::runtime_error(r.error().message);
  }
  std::string read(const std::string& rel) const {
    auto r = platform::fs::ReadFile(file(rel));
    return r ? *r : std::string("<missing>");
  }

 private:
  std::string path_;
};

// Each test starts from the state of a fresh process.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    core::ResetConfigState();
    core::ResetOfficialBrand();
  }
  void TearDown() override {
    core::ResetConfigState();
    core::ResetOfficialBrand();
  }
  ScratchDir dir;
};

}  // namespace configtest
