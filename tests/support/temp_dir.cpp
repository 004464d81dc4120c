/*
 * Creates a uniquely named directory, fills it on request and deletes it on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(bool chdirInto) : chdir_(chdirInto) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tilvar-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (chdir_) {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leaves the directory before deleting it, so the process keeps a valid working directory. The
  // error_code overloads report failures without throwing out of the destructor.
  if (chdir_) std::filesystem::current_path(oldCwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

}  // namespace testsupport
