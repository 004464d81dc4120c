#pragma once
// A pool of threads that run blocking jobs (request handlers). It grows while every
// thread is busy, up to a ceiling, and idle threads above the minimum retire, so a
// handler that waits on the database never keeps another request from starting.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t minThreads, std::size_t maxThreads);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Runs the queued jobs, then joins every thread.
  void stop();

  std::size_t threads() const;

 private:
  void spawnLocked();
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;
  std::size_t min_, max_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http
