#pragma once
// Pieces of the scheduler: the in-flight set of (monitor, node) probes, the fixed-phase tick
// rhythm and the threads that run check tasks.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace monitor {

// "%d:%s" of the monitor id and the trimmed node id.
std::string probeLockKey(int64_t monitorID, std::string_view nodeID);
// Adds the key to the process-wide in-flight set; false when it is already there.
bool tryAcquireProbe(int64_t monitorID, std::string_view nodeID);
void releaseProbe(int64_t monitorID, std::string_view nodeID);
// Number of probes under way (tests).
size_t inFlightProbeCount();

// Ticks fall at start + k * period (k >= 1). A batch starts at a tick; ticks that fall due while
// it runs are not queued: at most one is pending, and it starts the next batch as soon as the
// running one ends. The phase never drifts.
class TickRhythm {
 public:
  using Clock = std::chrono::steady_clock;
  TickRhythm(Clock::time_point start, Clock::duration period);

  // When the next batch may start; a time at or before now means at once.
  Clock::time_point nextRun(Clock::time_point now) const;
  // Takes the pending tick (call when a batch starts at now >= nextRun(now)).
  void take(Clock::time_point now);

 private:
  int64_t indexAt(Clock::time_point t) const;
  Clock::time_point start_;
  Clock::duration period_;
  int64_t taken_ = 0;
};

// Threads that run check tasks; grown on demand, kept between batches, joined by stop(). A refused
// thread start never ends the process: fewer threads take turns, or the caller runs the task.
class CheckThreads {
 public:
  CheckThreads() = default;
  ~CheckThreads();
  CheckThreads(const CheckThreads&) = delete;
  CheckThreads& operator=(const CheckThreads&) = delete;

  // Makes sure at least n threads exist (the most tasks the caller will have at once).
  void reserve(size_t n);
  void run(std::function<void()> task);
  // Lets queued tasks finish, then joins every thread.
  void stop();
  size_t size() const;

 private:
  void loop();
  static void runGuarded(std::function<void()>& task);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace monitor
