#include "platform/http/worker_pool.h"

#include <algorithm>
#include <chrono>

#include "platform/log/log.h"

namespace platform::http {

namespace {
constexpr auto kIdleRetire = std::chrono::seconds(30);

void runJob(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    platform::log::printf("http: worker job: {}", e.what());
  } catch (...) {
    platform::log::printf("http: worker job: unknown exception");
  }
  job = nullptr;
}
}  // namespace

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
  Idle* w = nullptr;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (idle_.empty()) {
      jobs_.push_back(std::move(job));
      // Every thread is busy, perhaps blocked: one more keeps this job from waiting on them.
      if (live_ < max_) spawnLocked();
      return;
    }
    w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
  }
  w->wake.release();
}

bool WorkerPool::takeQueuedLocked(std::function<void()>& job) {
  if (jobs_.empty()) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  return true;
}

void WorkerPool::run() {
  Idle self;
  std::function<void()> job;
  std::unique_lock lk(mu_);
  while (true) {
    if (takeQueuedLocked(job)) {
      lk.unlock();
      runJob(job);
      lk.lock();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&self);
    lk.unlock();
    bool woken = self.wake.try_acquire_for(kIdleRetire);
    lk.lock();
    if (!woken) {
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {
        // Nobody picked this thread meanwhile: retire above the minimum, else wait again.
        if (live_ > min_) {
          idle_.erase(it);
          break;
        }
        idle_.erase(it);
        continue;
      }
      // A job was handed over just as the wait ended; its wake-up is on the way.
      lk.unlock();
      self.wake.acquire();
      lk.lock();
    }
    if (!self.job) break;  // stop() wakes idle threads without a job
    job = std::move(self.job);
    self.job = nullptr;
    lk.unlock();
    runJob(job);
    lk.lock();
  }
  --live_;
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

void WorkerPool::stop() {
  std::vector<std::thread> ts;
  std::vector<Idle*> idle;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    ts.swap(threads_);
    idle.swap(idle_);
    retired_.clear();
  }
  // Busy threads finish their job, run what is queued and see stopping_.
  for (auto* w : idle) w->wake.release();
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
