#pragma once
// A pool of threads that run blocking jobs (request handlers). It grows while every
// thread is busy, up to a ceiling, and idle threads above the minimum retire, so a
// handler that waits on the database never keeps another request from starting.
//
// A job posted while a thread is idle is handed to that thread directly and wakes it
// alone: there is no shared condition variable that every thread waits on, so a
// request costs one wake-up and a few instructions under the pool's lock.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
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
  struct Idle {
    std::binary_semaphore wake{0};
    std::function<void()> job;  // set under the lock before wake; empty: stop
  };
  void spawnLocked();
  void run();
  // Under the lock: a queued job, or nothing.
  bool takeQueuedLocked(std::function<void()>& job);

  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // only while no thread is idle
  std::vector<Idle*> idle_;                 // most recently idle last
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;
  std::size_t min_, max_;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http
