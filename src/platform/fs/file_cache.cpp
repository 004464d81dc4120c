/*
 * Compares a fresh stat with the remembered stamp under a shared lock, and reads the file with no
 * lock held, so a slow disk doesn't block other readers.
 */
#include "platform/fs/file_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/fs.h"

namespace platform::fs {

Result<std::string> FileCache::read(const std::string& path) {
  std::int64_t readAt = NowNanos();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Missing: the answer ReadFile's open would give, without opening.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(Error("open " + path + ": " + std::strerror(errno)));
    return ReadFile(path);
  }
  // Taken before the content is read: if the file changes in between, the newer content sits under
  // the older stamp and the next call reads again.
  Stamp stamp = StampFrom(st);
  {
    std::shared_lock lk(mu_);
    auto it = files_.find(path);
    if (it != files_.end() && it->second.stamp == stamp) return it->second.content;
  }
  auto text = ReadFile(path);
  std::unique_lock lk(mu_);
  // Dropping the entry sends the next call back to the disk.
  if (!text || !StampSettled(stamp, readAt)) {
    files_.erase(path);
    return text;
  }
  if (files_.size() >= maxFiles_) files_.clear();
  files_[path] = Entry{stamp, *text};
  return text;
}

}  // namespace platform::fs
