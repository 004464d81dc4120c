#include "notify/mail_sender_pool.h"

#include "platform/thread/thread_start.h"

namespace notify {

MailSenderPool::MailSenderPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
  // A refused thread start leaves fewer senders; with none, Submit sends in the caller.
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = platform::thread::tryStart([this] { worker(); });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
}

MailSenderPool::~MailSenderPool() { Stop(); }

bool MailSenderPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    if (threads_.empty()) {
      if (auto t = platform::thread::tryStart([this] { worker(); })) threads_.push_back(std::move(*t));
    }
    if (!threads_.empty()) {
      queue_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    try {
      job();
    } catch (...) {
    }
    return true;
  }
  cv_.notify_one();
  return true;
}

void MailSenderPool::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return queue_.empty() && running_ == 0; });
}

void MailSenderPool::Stop() {
  std::lock_guard stopLock(stopMu_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  idle_.notify_all();
}

void MailSenderPool::worker() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      job();
    } catch (...) {
      // A job's failure must not take the sender down with it.
    }
    {
      std::lock_guard lk(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

MailSenderPool& mailSenders() {
  // Never destroyed: senders may sit in an SMTP time-out while the process exits.
  static MailSenderPool* pool = new MailSenderPool(4, 1000);
  return *pool;
}

}  // namespace notify
