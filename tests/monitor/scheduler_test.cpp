#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "monitor/retention.h"
#include "monitor/scheduler.h"
#include "platform/thread/thread_start.h"

#include <stdexcept>

using namespace monitor;
using std::chrono::seconds;
using Clock = TickRhythm::Clock;

TEST(ProbeLock, KeyAndSet) {
  EXPECT_EQ(probeLockKey(42, " local \t"), "42:local");
  EXPECT_EQ(probeLockKey(-1, ""), "-1:");
  ASSERT_TRUE(tryAcquireProbe(7, "local"));
  EXPECT_FALSE(tryAcquireProbe(7, " local "));  // the same pair, however the id is padded
  EXPECT_TRUE(tryAcquireProbe(7, "other"));
  EXPECT_EQ(inFlightProbeCount(), 2u);
  releaseProbe(7, "local");
  EXPECT_TRUE(tryAcquireProbe(7, "local"));
  releaseProbe(7, "local");
  releaseProbe(7, "other");
  EXPECT_EQ(inFlightProbeCount(), 0u);
}

TEST(TickRhythm, FixedPhaseAndAtMostOnePendingTick) {
  const Clock::time_point t0{};
  TickRhythm r(t0, seconds(10));
  // The first tick comes one period after start.
  EXPECT_EQ(r.nextRun(t0), t0 + seconds(10));
  EXPECT_EQ(r.nextRun(t0 + seconds(9)), t0 + seconds(10));
  r.take(t0 + seconds(10));
  // A short batch: the next tick keeps the phase.
  EXPECT_EQ(r.nextRun(t0 + seconds(13)), t0 + seconds(20));
  r.take(t0 + seconds(20));
  // A batch that ran over three ticks (30, 40, 50): one is pending and starts at once...
  EXPECT_EQ(r.nextRun(t0 + seconds(55)), t0 + seconds(55));
  r.take(t0 + seconds(55));
  // ...the others were dropped, and the rhythm resumes on the old phase.
  EXPECT_EQ(r.nextRun(t0 + seconds(56)), t0 + seconds(60));
  r.take(t0 + seconds(60));
  // A woken-late start (scheduling jitter) does not shift the phase either.
  EXPECT_EQ(r.nextRun(t0 + seconds(61)), t0 + seconds(70));
  r.take(t0 + seconds(70) + std::chrono::milliseconds(300));
  EXPECT_EQ(r.nextRun(t0 + seconds(71)), t0 + seconds(80));
}

TEST(CheckThreads, RunQueuedTasksAndAfterStopInTheCaller) {
  CheckThreads threads;
  threads.reserve(4);
  EXPECT_EQ(threads.size(), 4u);
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) threads.run([&] { ++done; });
  threads.stop();  // queued tasks finish before the threads end
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(threads.size(), 0u);
  bool ran = false;
  threads.run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CheckThreads, RefusedThreadStartsAndThrowingTasksNeverEndTheProcess) {
  CheckThreads threads;
  platform::thread::FailNextStartsForTest(100);
  threads.reserve(4);
  EXPECT_EQ(threads.size(), 0u);
  int ran = 0;
  threads.run([&] { ++ran; });  // no thread could start: the caller runs it
  threads.run([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(ran, 1);
  platform::thread::FailNextStartsForTest(0);

  threads.reserve(2);
  ASSERT_EQ(threads.size(), 2u);
  std::atomic<int> after{0};
  threads.run([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 4; ++i) threads.run([&] { ++after; });
  threads.stop();  // queued tasks finish first; a thread survived the throwing task
  EXPECT_EQ(after, 4);
}

TEST(RetentionDays, EditionCapAndFallbacks) {
  core::Config cfg;
  struct Case {
    int64_t setting, previous, want;
  } cases[] = {{90, 7, 30}, {0, 7, 30}, {-1, 7, 30}, {7, 30, 7}, {30, 1, 30}, {1, 30, 1}};
  for (const auto& c : cases) {
    cfg.monitor.log_retention_days = c.setting;
    EXPECT_EQ(retentionDaysFrom(&cfg, c.previous), c.want) << c.setting;
  }
  // Without a configuration the period used last stays; nothing usable gives 30.
  EXPECT_EQ(retentionDaysFrom(nullptr, 12), 12);
  EXPECT_EQ(retentionDaysFrom(nullptr, 0), 30);
}
