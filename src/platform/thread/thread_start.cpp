/*
 * Wraps std::thread so that a refused start becomes an empty result and an exception in a logged
 * task becomes a log line.
 */
#include "platform/thread/thread_start.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "platform/log/log.h"

namespace platform::thread {

namespace {
std::atomic<int> failNext{0};
}

void FailNextStartsForTest(int n) { failNext.store(n); }

std::optional<std::thread> tryStart(std::function<void()> fn) {
  for (int n = failNext.load(); n > 0;) {
    // A failed exchange reloads n, so concurrent callers each use up one count and the counter
    // does not drop below zero.
    if (failNext.compare_exchange_weak(n, n - 1)) return std::nullopt;
  }
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool callLogged(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    platform::log::printf("{}: {}", what, e.what());
  } catch (...) {
    platform::log::printf("{}: {}", what, "unknown error");
  }
  return false;
}

bool startDetached(std::string what, std::function<void()> fn) {
  // The thread may outlive this call, so it owns what and fn.
  auto t = tryStart([what = std::move(what), fn = std::move(fn)] { callLogged(what, fn); });
  if (!t) return false;
  t->detach();
  return true;
}

}  // namespace platform::thread
