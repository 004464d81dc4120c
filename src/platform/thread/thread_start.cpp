#include "platform/thread/thread_start.h"

#include <atomic>
#include <system_error>

namespace platform::thread {

namespace {
std::atomic<int> failNext{0};
}

void FailNextStartsForTest(int n) { failNext.store(n); }

std::optional<std::thread> tryStart(std::function<void()> fn) {
  for (int n = failNext.load(); n > 0;) {
    if (failNext.compare_exchange_weak(n, n - 1)) return std::nullopt;
  }
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace platform::thread
