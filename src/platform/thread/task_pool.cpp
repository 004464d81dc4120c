/*
 * Runs posted jobs on threads that Post starts as needed and that serve the queue in loop() until
 * Stop. mu_ guards the queue, the thread list and the counters, and is released while a job runs.
 * An empty queue_ with running_ at zero is what WaitIdle waits for.
 */
#include "platform/thread/task_pool.h"

#include "platform/thread/thread_start.h"

namespace platform::thread {

TaskPool::TaskPool(std::size_t maxThreads, std::size_t queueLimit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), queueLimit_(queueLimit) {}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::runGuarded(std::function<void()>& job) {
  try {
    job();
  } catch (...) {
    // One job's failure must not take the thread (and with it the process) down.
  }
}

TaskPool::Posted TaskPool::Post(std::function<void()> job) {
  {
    std::unique_lock lk(mu_);
    if (stopping_ || queue_.size() >= queueLimit_) return Posted::Dropped;
    // A new thread only when no idle one will take the job.
    if (waiting_ <= queue_.size() && threads_.size() < maxThreads_) {
      // Each queued job already claims a waiter: with one waiting and one queued, 1 <= 1 asks for
      // another thread. If the start is refused, threads that already exist still take the job.
      if (auto t = tryStart([this] { loop(); })) threads_.push_back(std::move(*t));
    }
    if (!threads_.empty()) {
      queue_.push_back(std::move(job));
      lk.unlock();
      work_.notify_one();
      return Posted::Queued;
    }
    ++running_;
  }
  runGuarded(job);
  {
    std::lock_guard lk(mu_);
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  return Posted::RanInCaller;
}

void TaskPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    work_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty()) return;  // stopping and nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    runGuarded(job);
    // Destroys the job's captures while unlocked and before running_ drops, so WaitIdle cannot
    // report idle ahead of that.
    job = nullptr;
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

bool TaskPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return idle_.wait_until(lk, deadline, [&] { return queue_.empty() && running_ == 0; });
}

void TaskPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Joining needs mu_ free, since loop() takes it to drain the queue. A second Stop finds this
    // list empty.
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::size_t TaskPool::Busy() const {
  std::lock_guard lk(mu_);
  return queue_.size() + running_;
}

}  // namespace platform::thread
