#pragma once
// A bounded pool of mail senders: a few threads and a bounded queue, so a burst of alerts
// or a hung relay cannot pile up an unbounded number of threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace notify {

class MailSenderPool {
 public:
  MailSenderPool(std::size_t threads, std::size_t queueLimit);
  ~MailSenderPool();  // stops and joins
  MailSenderPool(const MailSenderPool&) = delete;
  MailSenderPool& operator=(const MailSenderPool&) = delete;

  // False when the queue is full or the pool is stopped; the job is then dropped.
  bool Submit(std::function<void()> job);
  // Blocks until the queue is empty and no job runs.
  void WaitIdle();
  // Drops queued jobs, lets running ones finish and joins the threads.
  void Stop();

 private:
  void worker();

  std::mutex stopMu_;  // one Stop at a time joins the threads
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t queueLimit_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool for alert mails (4 senders, 1000 queued mails), started on first use.
MailSenderPool& mailSenders();

}  // namespace notify
