#include "platform/http/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace platform::http {

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads)
    : min_(std::max<std::size_t>(1, minThreads)), max_(std::max(min_, maxThreads)) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < min_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::spawnLocked() {
  // Joinable handles of retired threads are reaped here, under the lock.
  for (auto id : retired_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  retired_.clear();
  ++live_;
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && live_ < max_) spawnLocked();
  cv_.notify_one();
}

void WorkerPool::run() {
  using namespace std::chrono_literals;
  std::unique_lock lk(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, 30s, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke && live_ > min_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
  --live_;
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

void WorkerPool::stop() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ts.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& t : ts)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

}  // namespace platform::http
