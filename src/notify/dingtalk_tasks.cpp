/*
 * Runs each task on its own thread and tracks it by id. A finishing thread moves its handle from
 * running_ to finished_ under the mutex; Spawn, WaitIdle and the destructor later collect and join
 * those handles.
 */
#include "notify/dingtalk_tasks.h"

namespace notify {

DingTalkTaskGroup::~DingTalkTaskGroup() {
  std::vector<std::thread> all;
  {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_.empty(); });
    reapLocked(all);
  }
  for (auto& t : all) t.join();
}

void DingTalkTaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (auto& t : finished_) out.push_back(std::move(t));
  finished_.clear();
}

void DingTalkTaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    uint64_t id = nextID_++;
    // The thread finds its own entry only after this lock is released.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       // An exception leaving a thread function would terminate the process, so a
                       // task's failure ends here.
                       try {
                         fn();
                       } catch (...) {
                       }
                       std::lock_guard lk2(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       // Notifying under the lock keeps a waiting destructor from destroying idle_
                       // during the call.
                       if (running_.empty()) idle_.notify_all();
                     }));
  }
  for (auto& t : done) t.join();
}

bool DingTalkTaskGroup::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> done;
  bool idle;
  {
    std::unique_lock lk(mu_);
    idle = idle_.wait_until(lk, deadline, [&] { return running_.empty(); });
    reapLocked(done);
  }
  // Only finished threads are joined, outside the lock; tasks running past the deadline stay in
  // running_.
  for (auto& t : done) t.join();
  return idle;
}

size_t DingTalkTaskGroup::Running() {
  std::lock_guard lk(mu_);
  return running_.size();
}

}  // namespace notify
