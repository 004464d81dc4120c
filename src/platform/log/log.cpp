/*
 * Assembles each stamped line in full, then hands it to one fwrite under the mutex that flush()
 * shares, so lines of concurrent threads stay whole.
 */
#include "platform/log/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::log {

namespace {
std::mutex g_mu;
}

void write(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  // 20 characters of stamp plus the newline.
  out.reserve(line.size() + 21);
  out += stamp;
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lk(g_mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void flush() {
  std::lock_guard lk(g_mu);
  std::fflush(stderr);
}

}  // namespace platform::log
