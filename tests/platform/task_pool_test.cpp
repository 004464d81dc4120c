/*
 * Checks how a task pool shares a bounded number of threads, limits its queue, and copes with a
 * thread that will not start or a job that throws. A gate holds jobs inside the pool so that the
 * counts are steady while they are checked. It must be opened before the test waits for idle or
 * stops the pool, or the held jobs cannot finish.
 */
#include "platform/thread/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/thread/thread_start.h"

using platform::thread::TaskPool;
using namespace std::chrono_literals;

namespace {

// Holds every job that waits on it until opened; counts the jobs that have arrived.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock lk(mu);
    ++arrived;
    // Arrivals and the opening share one condition variable, so every waiter is woken: a single
    // wake-up could go to a held job instead of the test thread.
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void waitArrived(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Clears an injected start failure that was not used up, even when an assertion leaves the test
// early.
struct NoThreadFailures {
  ~NoThreadFailures() { platform::thread::FailNextStartsForTest(0); }
};

auto farAway() { return std::chrono::steady_clock::now() + 60s; }

}  // namespace

TEST(TaskPool, ManyBlockedJobsShareAFewThreads) {
  TaskPool pool(3, 100);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(pool.Post([&] {
      gate.pass();
      ++done;
    }),
              TaskPool::Posted::Queued);
  }
  // Three is the most that can arrive while the gate is shut; the other 17 jobs stay queued, and
  // Busy counts both kinds.
  gate.waitArrived(3);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Busy(), 20u);
  gate.release();
  ASSERT_TRUE(pool.WaitIdle(farAway()));
  EXPECT_EQ(done, 20);
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(TaskPool, AFullQueueDropsAndAStoppedPoolRefuses) {
  TaskPool pool(1, 2);
  Gate gate;
  ASSERT_EQ(pool.Post([&] { gate.pass(); }), TaskPool::Posted::Queued);
  gate.waitArrived(1);  // the one thread is busy; the queue is empty
  EXPECT_EQ(pool.Post([] {}), TaskPool::Posted::Queued);
  EXPECT_EQ(pool.Post([] {}), TaskPool::Posted::Queued);
  EXPECT_EQ(pool.Post([] {}), TaskPool::Posted::Dropped);
  gate.release();
  pool.Stop();
  EXPECT_EQ(pool.Busy(), 0u);  // Stop let the queued jobs finish
  EXPECT_EQ(pool.Post([] {}), TaskPool::Posted::Dropped);
}

TEST(TaskPool, ARefusedThreadStartRunsTheJobInTheCallerAndAThrowingJobIsPassedOver) {
  NoThreadFailures reset;
  TaskPool pool(2, 10);
  platform::thread::FailNextStartsForTest(1);
  int ran = 0;
  EXPECT_EQ(pool.Post([&] { ++ran; }), TaskPool::Posted::RanInCaller);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.Threads(), 0u);

  EXPECT_EQ(pool.Post([] { throw std::runtime_error("boom"); }), TaskPool::Posted::Queued);
  EXPECT_EQ(pool.Post([&] { ++ran; }), TaskPool::Posted::Queued);
  ASSERT_TRUE(pool.WaitIdle(farAway()));
  EXPECT_EQ(ran, 2);
}
