#pragma once
// A temporary directory removed at the end; optionally the working directory meanwhile.
#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(bool chdirInto = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory (parents created).
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path oldCwd_;
  bool chdir_ = false;
};

}  // namespace testsupport
