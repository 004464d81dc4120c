#pragma once
// Background tasks of DingTalk delivery: one thread per task, owned here so that shutdown
// can wait for them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace notify {

class DingTalkTaskGroup {
 public:
  DingTalkTaskGroup() = default;
  DingTalkTaskGroup(const DingTalkTaskGroup&) = delete;
  DingTalkTaskGroup& operator=(const DingTalkTaskGroup&) = delete;
  ~DingTalkTaskGroup();  // waits for every task

  // Runs fn on a thread of its own and returns at once.
  void Spawn(std::function<void()> fn);
  // Waits until no task runs or the deadline passes; true when none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  size_t Running();

 private:
  void reapLocked(std::vector<std::thread>& out);

  std::mutex mu_;
  std::condition_variable idle_;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace notify
