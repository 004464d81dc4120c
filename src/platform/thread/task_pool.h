#pragma once
// A bounded pool for background jobs: at most maxThreads threads, started on demand and kept,
// and at most queueLimit jobs waiting. A job that throws is passed over; a refused thread start
// never ends the process (with no thread at all the job runs in the caller).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::thread {

class TaskPool {
 public:
  TaskPool(std::size_t maxThreads, std::size_t queueLimit);
  ~TaskPool();  // Stop()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  enum class Posted { Queued, RanInCaller, Dropped };
  // Dropped when the queue is full or the pool is stopped.
  Posted Post(std::function<void()> job);
  // Waits until no job is queued or running, or the deadline passes; true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Lets queued jobs finish, then joins every thread. Later posts are dropped.
  void Stop();

  std::size_t Threads() const;
  std::size_t Busy() const;  // jobs queued or running

 private:
  void loop();
  static void runGuarded(std::function<void()>& job);

  const std::size_t maxThreads_;
  const std::size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads waiting for a job
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::thread
