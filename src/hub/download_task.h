#pragma once
// The slot and status record of a background download from the hub (the upgrade package, an
// IP library): one task at a time, a cancel flag per task, the status in memory mirrored to a
// file after every change (an older record never overwrites a newer one). Status is the
// feature's own record built on downloadProgress, with its toJson().
//
//   DownloadTask<otaDownloadStatus> task("cache/ota-download.json");
//   if (!task.claim()) return busy;        // then task.release() if the start is refused
//   auto cancel = task.begin([](auto& s) { s.State = "running"; });
//   return task.run(cancel, "[x] download task", [cancel] { ...; task.update(last, cancel.get(), true); });
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hub/download_progress.h"
#include "platform/env/test_switches.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/result.h"
#include "platform/thread/thread_start.h"

namespace hub {

// The texts of a task that could not start and of one that ended by an exception.
inline constexpr const char* kDownloadNotStarted = "无法启动下载任务";
inline constexpr const char* kDownloadTaskFailed = "下载任务异常结束";

// The pause before retry n of a download: 2n seconds. TILVAR_TEST_RETRY_PAUSE_MS, read once,
// replaces the 2 seconds (test builds only).
inline std::chrono::milliseconds downloadRetryPause(int n) {
  static const std::chrono::milliseconds unit = [] {
    const char* v = platform::env::testSwitch("TILVAR_TEST_RETRY_PAUSE_MS");
    return v && *v ? std::chrono::milliseconds(std::atoll(v)) : std::chrono::milliseconds(2000);
  }();
  return unit * n;
}

template <typename Status>
class DownloadTask {
 public:
  using Cancel = std::shared_ptr<std::atomic<bool>>;
  using Change = std::function<void(Status&)>;

  explicit DownloadTask(std::string statusFile) : file_(std::move(statusFile)) {}

  // Takes the one task slot; false while a task holds it.
  bool claim() {
    std::lock_guard lk(mu_);
    if (running_) return false;
    running_ = true;
    return true;
  }
  // Gives back a slot whose start was refused before its task began.
  void release() {
    std::lock_guard lk(mu_);
    running_ = false;
  }

  // Begins the claimed task: its cancel flag and change take effect in one step, so a cancel
  // cannot fall between them.
  Cancel begin(const Change& change) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    apply([&] {
      cancel_ = cancel;
      change(st_);
      return true;
    });
    return cancel;
  }

  // Applies change and writes the record. A change of a task whose cancel flag is set is
  // dropped, so a late progress report cannot undo a cancel. endTask: the task's last change
  // ends it in the same step, so whoever reads "done" or "error" can start the next at once.
  bool update(const Change& change, const std::atomic<bool>* task = nullptr, bool endTask = false) {
    return apply([&] {
      if (task && task->load()) return false;
      if (st_.State.empty()) st_.State = "idle";
      change(st_);
      if (endTask && task && cancel_.get() == task) endSlot();
      return true;
    });
  }

  // The task's thread has returned. Still the running task (its last change did not end it,
  // e.g. after a cancel): ends it, and writes the record again so a watcher of the file sees the end.
  void ended(const Cancel& task) {
    apply([&] {
      if (cancel_ != task) return false;
      endSlot();
      return true;
    }, false);
  }

  // Runs body on a thread of its own as the task begun with cancel; body makes the task's last
  // change. A body that throws ends the task in "error" (logged under what). A thread the system
  // refuses ends it the same way and returns that error; the slot goes back even when a cancel
  // landed since begin and froze the record. Either way the next start is not refused as busy.
  platform::Result<void> run(const Cancel& cancel, std::string what, std::function<void()> body) {
    bool started = platform::thread::startDetached(what, [this, cancel, what, body = std::move(body)] {
      if (!platform::thread::callLogged(what, body)) endInError(cancel, kDownloadTaskFailed);
      ended(cancel);
    });
    if (started) return {};
    endInError(cancel, kDownloadNotStarted);
    ended(cancel);
    return platform::fail(kDownloadNotStarted);
  }

  // Sets the running task's cancel flag and wakes its pause.
  void cancel() {
    {
      std::lock_guard lk(mu_);  // so a pause cannot miss it between its check and its wait
      if (cancel_) cancel_->store(true);
    }
    wake_.notify_all();
  }

  // Waits d, or less when the task is cancelled; false when it was.
  bool pause(const Cancel& task, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !wake_.wait_for(lk, d, [&] { return task->load(); });
  }

  // Back to idle, unless a task runs.
  void dismiss() {
    apply([&] {
      if (running_ || st_.State == "running") return false;
      st_ = Status{};
      st_.State = "idle";
      return true;
    });
  }

  Status snapshot() {
    std::lock_guard lk(mu_);
    Status c = st_;
    if (c.State.empty()) c.State = "idle";
    return c;
  }

  // A record read back from the file, taken only while the one in memory is untouched.
  void adopt(const Status& st) {
    std::lock_guard lk(mu_);
    if (st_.State.empty()) st_ = st;
  }

 private:
  // Runs change under the lock (returning false when it changed nothing), stamps the record and
  // writes it after releasing the lock.
  template <typename F>
  bool apply(F&& change, bool stamp = true) {
    Status copy;
    uint64_t seq = 0;
    {
      std::lock_guard lk(mu_);
      if (!change()) return false;
      if (stamp) st_.UpdatedAt = std::time(nullptr);
      copy = st_;
      seq = ++seq_;
    }
    persist(copy, seq);
    return true;
  }

  void endInError(const Cancel& task, const char* text) {
    update(
        [&](Status& s) {
          s.State = "error";
          s.Error = text;
        },
        task.get(), true);
  }

  void endSlot() {
    running_ = false;
    cancel_.reset();
  }

  void persist(const Status& st, uint64_t seq) {
    std::lock_guard lk(writeMu_);
    if (seq <= writtenSeq_) return;
    writtenSeq_ = seq;
    if (!platform::fs::MkdirAll("cache", 0755)) return;
    (void)platform::fs::WriteFile(file_, platform::json::Marshal(st.toJson()), 0644);
  }

  const std::string file_;
  std::mutex mu_;
  std::condition_variable wake_;
  Status st_;
  bool running_ = false;
  Cancel cancel_;     // of the running task
  uint64_t seq_ = 0;  // of the last change
  std::mutex writeMu_;
  uint64_t writtenSeq_ = 0;
};

}  // namespace hub
