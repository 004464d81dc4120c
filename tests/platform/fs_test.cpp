#include "platform/fs/fs.h"
#include "platform/fs/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

// Every edit shows at the next read, also one that keeps the size and puts the old modification
// time back (as an edit in the same clock tick would). The file's time is set an hour back
// before each edit, so the cache holds an entry it trusts and only noticing the edit helps.
TEST(Fs, FileCacheSeesEveryChange) {
  TempDir d;
  std::string f = d.path + "/page.json";
  pfs::FileCache cache;
  auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  auto settle = [&] {
    std::filesystem::last_write_time(f, past);
    ASSERT_TRUE(cache.read(f));
  };

  auto missing = cache.read(f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, pfs::ReadFile(f).error().message);

  ASSERT_TRUE(pfs::WriteFile(f, "aaaa", 0644));
  settle();
  EXPECT_EQ(cache.read(f).value_or(""), "aaaa");
  ASSERT_TRUE(pfs::WriteFile(f, "bbbb", 0644));  // same size, same time
  std::filesystem::last_write_time(f, past);
  EXPECT_EQ(cache.read(f).value_or(""), "bbbb");

  settle();
  ASSERT_TRUE(pfs::WriteFileAtomic(f, "cc", 0644));  // replaced by a rename
  EXPECT_EQ(cache.read(f).value_or(""), "cc");

  settle();
  std::filesystem::remove(f);
  EXPECT_FALSE(cache.read(f));
}
