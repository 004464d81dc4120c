/*
 * Wraps POSIX file calls and turns failures into errors that name the operation and the path, or
 * into nullopt or false for the stat-based queries. The writers share writeAll, and
 * WriteFileAtomicKeepStricter only works out a mode before handing over to WriteFileAtomic.
 * Descriptors are closed on the error paths too.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fs {

namespace {
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    // write may take only part of the data, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  auto r = writeAll(fd, data, path);
  // Some file systems report a failed write only at close. An earlier write error is kept in
  // preference to this one.
  if (::close(fd) != 0 && r) return std::unexpected(sysError("close", path, errno));
  return r;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Beside the target, because rename can't cross file systems.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
  // A left-over .tmp keeps its old mode through O_CREAT; the umask trims a new one.
  if (::fchmod(fd, mode & 07777) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError("chmod", tmp, e));
  }
  auto r = writeAll(fd, data, tmp);
  // The data must be on disk before the rename, otherwise a crash could leave path naming an
  // incomplete file.
  if (r && ::fsync(fd) != 0) r = std::unexpected(sysError("sync", tmp, errno));
  if (::close(fd) != 0 && r) r = std::unexpected(sysError("close", tmp, errno));
  // path is still untouched here. The .tmp file stays behind and is truncated by the next call.
  if (!r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error("rename " + tmp + " " + path + ": " + std::strerror(e)));
  }
  return {};
}

Result<void> WriteFileAtomicKeepStricter(const std::string& path, std::string_view data, mode_t mode) {
  // With mode 0644, a file at 0600 stays 0600, and one at 0666 becomes 0644. When path can't be
  // looked up, mode is used as given.
  if (auto cur = FileMode(path)) mode = (mode & 07777) & *cur;
  return WriteFileAtomic(path, data, mode);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error("mkdir " + path + ": not a directory"));
  }
  std::string::size_type slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    // Repeated slashes are stripped, so "a//b" has the parent "a". For "a/b/" the parent is "a/b",
    // which the recursion creates before the call below meets EEXIST.
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty())
      if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  // Another process may have created the directory since the stat above, which counts as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(sysError("mkdir", path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  // False means that stat failed for whatever reason, including a dangling symbolic link or a
  // parent directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::int64_t> ModTimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying, so the product is computed in 64 bits even where time_t is
  // narrower.
  return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::optional<FileStat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStat fs;
  fs.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fs.size = st.st_size;
  fs.inode = st.st_ino;
  // Masks out the file type bits, leaving the permissions with set-user-ID, set-group-ID and
  // sticky.
  fs.mode = st.st_mode & 07777;
  fs.is_dir = S_ISDIR(st.st_mode);
  return fs;
}

std::optional<mode_t> FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

}  // namespace platform::fs
