#pragma once
// The monitoring worker: the scheduler, which on every tick checks the due monitors of the local
// probe node in batches, and the retention task, which every six hours removes old check logs.
//
// Start-up (installed mode):
//   monitor::MigrateCheckLogTablesOnStart();   // after the database is open
//   monitor::Start(cfg);                       // after the templates are loaded
// Shutdown (SIGTERM):
//   monitor::StopWorker(std::chrono::seconds(10));
//   notify::FlushPendingDingTalkAlerts(...);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config_types.h"
#include "monitor/due_monitor.h"
#include "monitor/scheduler.h"
#include "platform/db/db.h"

namespace monitor {

inline constexpr std::string_view kWorkerNodeID = "local";
inline constexpr std::string_view kWorkerRegionCode = "default";

struct WorkerOptions {
  // Time between two purges (the first one period after start).
  std::chrono::milliseconds retentionPeriod = std::chrono::hours(6);
  // Called on the scheduler task with the monitor ids of every batch that found rows, in order
  // (tests and benchmarks).
  std::function<void(const std::vector<int64_t>& ids)> onBatch;
  // Called on the scheduler task after every tick's batch step, whatever it did (switched off, no
  // rows, a full batch), with the number of ticks handled so far (tests wait on it).
  std::function<void(int64_t ticks)> onTick;
  // Called on the retention task after every wake, with the number of purges that reached the
  // database so far.
  std::function<void(int64_t purges)> onRetention;
};

// Counters since the worker started; CPU times are thread CPU time of the named step.
struct WorkerStats {
  int64_t ticks = 0;        // ticks handled (batch steps run)
  int64_t batches = 0;      // batches that found rows
  int64_t checks = 0;       // check tasks finished
  int64_t skipped = 0;      // rows skipped because their probe was already under way
  int64_t purges = 0;       // retention runs that reached the database
  int64_t dueQueryNs = 0;   // wall time of the due query and the channel merge
  int64_t dueQueryCpuNs = 0;
  int64_t probeNs = 0;      // wall time inside the probe
  int64_t probeCpuNs = 0;
  int64_t applyNs = 0;      // wall time of ApplyProbeReport
  int64_t applyCpuNs = 0;
};

class Worker {
 public:
  explicit Worker(WorkerOptions opts = {});
  ~Worker();  // stops and joins
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts both tasks once and logs the start line. The monitor settings come from the merged
  // configuration; cfg serves only when none is loaded. scheduler_tick_sec is read only here.
  void Start(const core::Config* cfg);
  // Asks both tasks to end: no new check starts, running checks finish. Waits up to timeout for
  // them; true when every thread was joined (false leaves them running; the object must then
  // stay alive).
  bool Stop(std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max());

  WorkerStats stats() const;

 private:
  void schedulerLoop(std::chrono::seconds tick);
  void runBatch();
  void retentionLoop(int64_t days);
  void probeOne(platform::db::Database& db, const DueMonitor& row, const core::Config& cfg,
                const core::MonitorConfig& settings);
  bool sleepUntil(std::chrono::steady_clock::time_point t);  // false when stopping

  WorkerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  int running_ = 0;  // scheduler and retention tasks still running
  std::thread scheduler_;
  std::thread retention_;
  std::atomic<bool> stopRequested_{false};  // stopping_, readable without mu_
  CheckThreads checks_;

  struct Counters;
  std::unique_ptr<Counters> counters_;
};

// The process-wide worker of start-up: `Start` runs once (later calls do nothing).
void Start(const core::Config& cfg);
// Stops the process-wide worker; true when it ended within the timeout (or never ran).
bool StopWorker(std::chrono::steady_clock::duration timeout);
// The process-wide worker's counters (zero before Start).
WorkerStats ProcessWorkerStats();

// Start-up step: MigrateAllCheckLogShardTables on GetDB; a failure logs
// "warn: check log shard migrate: %v" and start-up goes on.
void MigrateCheckLogTablesOnStart();

}  // namespace monitor
