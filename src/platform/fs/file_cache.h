#pragma once
// Small files that pages read on every view, kept in memory: a read costs one stat, and the file
// is read again when its stamp (inode, times, size) changed. A file changed within the last
// second is read again on every call, since a further change in the same clock tick could keep
// its times. Thread-safe; copies are handed out.
#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/fs/stamp.h"
#include "platform/result.h"

namespace platform::fs {

class FileCache {
 public:
  // Past maxFiles entries the cache starts again empty.
  explicit FileCache(std::size_t maxFiles = 256) : maxFiles_(maxFiles) {}
  // What ReadFile gives for path: the content, or an error for a file that cannot be read.
  Result<std::string> read(const std::string& path);

 private:
  struct Entry {
    Stamp stamp;
    std::string content;
  };
  std::size_t maxFiles_;
  std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> files_;
};

}  // namespace platform::fs
