/*
 * Turns stat results into nanosecond stamps that compare field by field, and judges from a stamp's
 * modification time whether it was old enough when read.
 */
#include "platform/fs/stamp.h"

#include <sys/stat.h>

#include <ctime>

namespace platform::fs {

namespace {

constexpr std::int64_t kSettleNs = 1000000000;

std::int64_t nanos(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

Stamp StampFrom(const struct stat& st) {
  Stamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime_ns = nanos(st.st_mtim);
  s.ctime_ns = nanos(st.st_ctim);
  s.size = st.st_size;
  return s;
}

Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return StampFrom(st);
}

std::int64_t NowNanos() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

bool StampSettled(const Stamp& s, std::int64_t readAtNs) {
  if (!s.exists) return true;
  // Modified at 5.0 s and read at 5.9 s is not settled; read at 6.0 s it is.
  return s.mtime_ns + kSettleNs <= readAtNs;
}

}  // namespace platform::fs
