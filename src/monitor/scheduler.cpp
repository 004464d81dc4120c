/*
 * Keeps checks from overlapping, times the scheduler's ticks and runs checks on a set of reusable
 * threads. A process-wide set holds one key per running probe, so each successful tryAcquireProbe
 * needs a matching releaseProbe. TickRhythm counts periods from a fixed start, which avoids drift,
 * and CheckThreads feeds a shared queue to its workers until stop.
 */
#include "monitor/scheduler.h"

#include <unordered_set>

#include "platform/text/text.h"
#include "platform/thread/thread_start.h"

namespace monitor {

namespace {

std::mutex inFlightMu;
std::unordered_set<std::string>& inFlight() {
  // Never destroyed, so threads still running at process exit can use it.
  static auto* set = new std::unordered_set<std::string>();
  return *set;
}

}  // namespace

// The node id is trimmed, so 42 with " local " gives "42:local".
std::string probeLockKey(int64_t monitorID, std::string_view nodeID) {
  std::string key = std::to_string(monitorID);
  key += ':';
  key += platform::text::TrimSpaceView(nodeID);
  return key;
}

bool tryAcquireProbe(int64_t monitorID, std::string_view nodeID) {
  auto key = probeLockKey(monitorID, nodeID);
  std::lock_guard lock(inFlightMu);
  // False means the same probe is already running; the caller must then not release it.
  return inFlight().insert(std::move(key)).second;
}

void releaseProbe(int64_t monitorID, std::string_view nodeID) {
  auto key = probeLockKey(monitorID, nodeID);
  std::lock_guard lock(inFlightMu);
  inFlight().erase(key);
}

size_t inFlightProbeCount() {
  std::lock_guard lock(inFlightMu);
  return inFlight().size();
}

TickRhythm::TickRhythm(Clock::time_point start, Clock::duration period)
    : start_(start), period_(period.count() > 0 ? period : Clock::duration(1)) {}

int64_t TickRhythm::indexAt(Clock::time_point t) const {
  if (t < start_) return 0;
  return static_cast<int64_t>((t - start_) / period_);
}

TickRhythm::Clock::time_point TickRhythm::nextRun(Clock::time_point now) const {
  // A missed tick is due at once.
  return start_ + period_ * (taken_ + 1) <= now ? now : start_ + period_ * (taken_ + 1);
}

void TickRhythm::take(Clock::time_point now) {
  int64_t idx = indexAt(now);
  // With a period of 10 s and tick 3 taken, a call at 62 s takes tick 6 and skips 4 and 5. A call
  // at 38 s takes tick 4 early, so it does not run twice.
  taken_ = idx > taken_ ? idx : taken_ + 1;
}

CheckThreads::~CheckThreads() { stop(); }

void CheckThreads::runGuarded(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // An exception leaving a thread would end the process; the task's own guard reports it.
  }
}

void CheckThreads::reserve(size_t n) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // A refused start leaves fewer threads: the lanes then take turns on the ones there are.
  while (threads_.size() < n) {
    auto t = platform::thread::tryStart([this] { loop(); });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
}

void CheckThreads::run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      if (threads_.empty()) {
        if (auto t = platform::thread::tryStart([this] { loop(); })) threads_.push_back(std::move(*t));
      }
      if (!threads_.empty()) {
        queue_.push_back(std::move(task));
        // A moved-from function has no defined content, and the test below relies on it being
        // empty.
        task = nullptr;
      }
    }
  }
  // After stop(), or when no thread could be started, the caller runs it.
  if (task) {
    runGuarded(task);
    return;
  }
  cv_.notify_one();
}

void CheckThreads::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined without the lock, which the workers need to finish. A task must not call stop, as its
  // thread would join itself.
  for (auto& t : threads) t.join();
}

size_t CheckThreads::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void CheckThreads::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Checked after waking, so queued tasks are still run once stop has begun.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    runGuarded(task);
  }
}

}  // namespace monitor
