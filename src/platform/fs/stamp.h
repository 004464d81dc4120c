#pragma once
// What a cache keeps of a file or folder to notice that it changed without reading it again:
// adding, removing or renaming an entry of a folder moves its modification time; a change of
// permissions moves the change time; a replacement gives another inode.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::fs {

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

// stat of path (symbolic links followed); a path that cannot be stat'ed gives exists = false.
Stamp StampOf(const std::string& path);
Stamp StampFrom(const struct stat& st);

// Wall-clock time in nanoseconds, on the clock file times are taken from.
std::int64_t NowNanos();

// File times advance in coarse ticks, so an entry added just after a folder was read may leave
// a modification time stamped moments before unchanged. A stamp whose modification time lies
// within a second of readAtNs (or in the future) proves nothing about later changes: the
// reader should not trust it yet.
bool StampSettled(const Stamp& s, std::int64_t readAtNs);

}  // namespace platform::fs
