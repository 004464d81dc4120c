#pragma once
// Small file helpers: whole-file reads, atomic replacement, directory creation.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::fs {

Result<std::string> ReadFile(const std::string& path);

// Writes data to path + ".tmp" (mode applied exactly, whatever the umask), then
// renames it onto path, so readers see the old or the new content, never a part.
// A failed rename removes the ".tmp" file.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same, but an existing file keeps only the permission bits it shares with
// mode: a file already stricter than mode stays as strict.
Result<void> WriteFileAtomicKeepStricter(const std::string& path, std::string_view data, mode_t mode);

// Writes data in place (truncating), creating the file with mode.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with mode for the directories it creates.
Result<void> MkdirAll(const std::string& path, mode_t mode);

bool Exists(const std::string& path);

// Modification time in nanoseconds since the epoch; nullopt when stat fails.
std::optional<std::int64_t> ModTimeNanos(const std::string& path);

struct FileStat {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  mode_t mode = 0;  // permission bits
  bool is_dir = false;
};
std::optional<FileStat> Stat(const std::string& path);

// Permission bits of an existing file.
std::optional<mode_t> FileMode(const std::string& path);

}  // namespace platform::fs
