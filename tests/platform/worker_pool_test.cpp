#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

using platform::http::WorkerPool;

TEST(WorkerPool, BlockedJobsNeverKeepANewJobWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch allBlocked(8);
  WorkerPool pool(1, 64);  // declared last: joined before what its jobs use goes away
  // Eight jobs block at once, more than the minimum: the pool grows for each.
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      allBlocked.count_down();
      released.wait();
    });
  allBlocked.wait();
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_GE(pool.threads(), 9u);
  release.set_value();
}

TEST(WorkerPool, AThrowingJobLeavesThePoolWorking) {
  std::promise<void> ran;
  WorkerPool pool(1, 1);
  testing::internal::CaptureStderr();
  pool.post([] { throw std::runtime_error("job failed"); });
  pool.post([&] { ran.set_value(); });
  ran.get_future().wait();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("job failed"), std::string::npos) << log;
}

TEST(WorkerPool, StopRunsWhatIsQueuedAndRefusesLaterJobs) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    pool.post([&] {
      started.set_value();
      released.wait();
      ++done;
    });
    started.get_future().wait();
    for (int i = 0; i < 5; ++i) pool.post([&] { ++done; });  // queued behind the single thread
    std::thread stopper([&] { pool.stop(); });
    release.set_value();
    stopper.join();
    EXPECT_EQ(done, 6);
    pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 6);
}
