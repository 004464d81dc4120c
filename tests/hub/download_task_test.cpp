// The task slot of a hub download: a task that throws or cannot start ends in "error" and gives
// its slot back, also when a cancel landed before its thread could start.
#include "hub/download_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <stdexcept>
#include <thread>

#include "platform/thread/thread_start.h"
#include "support/temp_dir.h"

namespace {

struct testStatus : hub::downloadProgress {
  platform::json::OrderedJson toJson() const { return progressJson(); }
};
using Task = hub::DownloadTask<testStatus>;

// Kept for the whole process: a finished task's thread may still be writing the record when
// the test moves on.
Task& keptTask() {
  static std::list<Task> tasks;
  return tasks.emplace_back("cache/test-download.json");
}

// Waits up to 5 s for the slot to come free; takes it when it does.
bool claimWithin5s(Task& t) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!t.claim()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DownloadTask, EndsInErrorWithItsSlotFree) {
  testsupport::TempDir dir(true);
  struct Case {
    const char* name;
    bool cancelFirst;  // a cancel lands between taking the slot and starting the thread
    bool refuseThread;
    std::function<void()> body;
    const char* state;
    const char* error;
  };
  const Case cases[] = {
      {"body throws an exception", false, false, [] { throw std::runtime_error("boom"); }, "error",
       hub::kDownloadTaskFailed},
      {"body throws something else", false, false, [] { throw 42; }, "error", hub::kDownloadTaskFailed},
      {"thread refused", false, true, [] {}, "error", hub::kDownloadNotStarted},
      {"thread refused after a cancel", true, true, [] {}, "cancelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task& t = keptTask();
    ASSERT_TRUE(t.claim());
    auto cancel = t.begin([](testStatus& s) { s.State = "running"; });
    if (c.cancelFirst) {
      t.cancel();
      t.update([](testStatus& s) { s.State = "cancelled"; });
    }
    if (c.refuseThread) platform::thread::FailNextStartsForTest(1);
    auto started = t.run(cancel, "[test] download task", c.body);
    platform::thread::FailNextStartsForTest(0);
    EXPECT_EQ(started.has_value(), !c.refuseThread);
    if (!started) {
      EXPECT_EQ(started.error().what(), hub::kDownloadNotStarted);
    }
    ASSERT_TRUE(claimWithin5s(t)) << "the slot stayed busy";
    EXPECT_EQ(t.snapshot().State, c.state);
    EXPECT_EQ(t.snapshot().Error, c.error);
    t.release();
  }
}

}  // namespace
