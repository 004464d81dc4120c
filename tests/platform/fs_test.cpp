#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace pfs = platform::fs;

namespace {
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tilvar-fs-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Fs, AtomicWriteSetsModeAndReplaces) {
  TempDir d;
  std::string f = d.path + "/a.json";
  ::umask(022);
  ASSERT_TRUE(pfs::WriteFileAtomic(f, "one", 0600));
  EXPECT_EQ(modeOf(f), 0600u);
  // A left-over .tmp with a looser mode does not leak its mode.
  ASSERT_TRUE(pfs::WriteFile(f + ".tmp", "junk", 0666));
  ::chmod((f + ".tmp").c_str(), 0666);
  ASSERT_TRUE(pfs::WriteFileAtomic(f, "two", 0600));
  EXPECT_EQ(*pfs::ReadFile(f), "two");
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_FALSE(pfs::Exists(f + ".tmp"));
}

TEST(Fs, KeepStricterMode) {
  TempDir d;
  std::string f = d.path + "/config.json";
  ASSERT_TRUE(pfs::WriteFileAtomicKeepStricter(f, "x", 0600));
  EXPECT_EQ(modeOf(f), 0600u);
  ::chmod(f.c_str(), 0400);
  ASSERT_TRUE(pfs::WriteFileAtomicKeepStricter(f, "y", 0600));
  EXPECT_EQ(modeOf(f), 0400u);
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(pfs::WriteFileAtomicKeepStricter(f, "z", 0600));
  EXPECT_EQ(modeOf(f), 0600u);
}

TEST(Fs, FailedRenameRemovesTmp) {
  TempDir d;
  std::string target = d.path + "/dir";
  ASSERT_TRUE(pfs::MkdirAll(target + "/inner", 0755));
  auto r = pfs::WriteFileAtomic(target, "x", 0644);  // cannot rename a file over a non-empty directory
  EXPECT_FALSE(r);
  EXPECT_FALSE(pfs::Exists(target + ".tmp"));
  EXPECT_FALSE(pfs::ReadFile(d.path + "/missing"));
  EXPECT_FALSE(pfs::Stat(d.path + "/missing"));
  EXPECT_TRUE(pfs::Stat(target)->is_dir);
}
