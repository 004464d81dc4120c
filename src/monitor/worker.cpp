#include "monitor/worker.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "core/config.h"
#include "core/database.h"
#include "core/edition.h"
#include "monitor/apply_report.h"
#include "monitor/check_log_tables.h"
#include "monitor/monitor_assignments.h"
#include "monitor/probe.h"
#include "monitor/retention.h"
#include "notify/notify_channels.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"

namespace monitor {

using Clock = std::chrono::steady_clock;
using platform::db::Database;
using platform::db::Row;
using platform::db::Rows;
using platform::db::toInt64;
using platform::db::toString;

namespace {

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t sinceNs(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

struct Worker::Counters {
  std::atomic<int64_t> ticks{0}, batches{0}, checks{0}, skipped{0}, purges{0};
  std::atomic<int64_t> dueQueryNs{0}, dueQueryCpuNs{0}, probeNs{0}, probeCpuNs{0}, applyNs{0}, applyCpuNs{0};
};

Worker::Worker(WorkerOptions opts) : opts_(opts), counters_(std::make_unique<Counters>()) {}

Worker::~Worker() { Stop(); }

void Worker::Start(const core::Config* cfg) {
  std::optional<core::Config> merged = core::GetConfig();
  const core::Config* use = merged ? &*merged : cfg;
  core::MonitorConfig settings = (use ? use->monitor : core::MonitorConfig{}).EffectiveDefaults();
  {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
    running_ = 2;
  }
  int64_t days = core::EffectiveLogRetentionDays(settings.log_retention_days);
  auto retention = platform::thread::tryStart([this, days] { retentionLoop(days); });
  auto scheduler = platform::thread::tryStart(
      [this, tick = std::chrono::seconds(settings.scheduler_tick_sec)] { schedulerLoop(tick); });
  {
    std::lock_guard lock(mu_);
    running_ -= (retention ? 0 : 1) + (scheduler ? 0 : 1);
  }
  if (retention) retention_ = std::move(*retention);
  if (scheduler) scheduler_ = std::move(*scheduler);
  if (!retention || !scheduler) platform::log::printf("[worker] {}", "could not start a background thread");
  if (settings.worker_enabled) {
    platform::log::printf("[worker] monitor worker started (tick={}s, batch={}, concurrent={})",
                          settings.scheduler_tick_sec, settings.batch_size, settings.max_concurrent_probes);
  } else {
    platform::log::printf("[worker] monitor worker 当前未启用（可在后台 /admin/settings/monitor 开启）");
  }
}

bool Worker::Stop(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!started_) {
    stopping_ = true;
    stopRequested_ = true;
    return true;
  }
  stopping_ = true;
  stopRequested_ = true;
  cv_.notify_all();
  auto done = [&] { return running_ == 0; };
  if (timeout == Clock::duration::max()) {
    cv_.wait(lock, done);
  } else if (!cv_.wait_for(lock, timeout, done)) {
    return false;
  }
  lock.unlock();
  if (scheduler_.joinable()) scheduler_.join();
  if (retention_.joinable()) retention_.join();
  checks_.stop();
  return true;
}

WorkerStats Worker::stats() const {
  const Counters& c = *counters_;
  WorkerStats s;
  s.ticks = c.ticks;
  s.batches = c.batches;
  s.checks = c.checks;
  s.skipped = c.skipped;
  s.purges = c.purges;
  s.dueQueryNs = c.dueQueryNs;
  s.dueQueryCpuNs = c.dueQueryCpuNs;
  s.probeNs = c.probeNs;
  s.probeCpuNs = c.probeCpuNs;
  s.applyNs = c.applyNs;
  s.applyCpuNs = c.applyCpuNs;
  return s;
}

bool Worker::sleepUntil(Clock::time_point t) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, t, [&] { return stopping_; });
  return !stopping_;
}

void Worker::schedulerLoop(std::chrono::seconds tick) {
  TickRhythm rhythm(Clock::now(), tick);
  while (sleepUntil(rhythm.nextRun(Clock::now()))) {
    rhythm.take(Clock::now());
    try {
      runBatch();
    } catch (const std::exception& e) {
      // The scheduler outlives any one batch; the next tick tries again.
      platform::log::printf("[worker] batch: {}", e.what());
    } catch (...) {
      platform::log::printf("[worker] batch: {}", "unknown error");
    }
    int64_t ticks = ++counters_->ticks;
    if (opts_.onTick) opts_.onTick(ticks);
  }
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void Worker::runBatch() {
  std::shared_ptr<Database> db = core::GetDB();
  if (!db) return;
  std::optional<core::Config> merged = core::GetConfig();
  if (!merged) return;
  // One snapshot for the whole batch, shared read-only by its check tasks.
  auto cfg = std::make_shared<const core::Config>(std::move(*merged));
  const core::MonitorConfig settings = cfg->monitor.EffectiveDefaults();
  if (!settings.worker_enabled) return;

  auto t0 = Clock::now();
  int64_t cpu0 = threadCpuNs();
  auto due = ListDueMonitorRowsForProbeNode(*db, kWorkerNodeID, nowUnix(), settings.batch_size);
  if (!due) {
    platform::log::printf("[worker] query: {}", due.error().message);
    return;
  }
  notify::MergeNotifyChannelsIntoUserRows(db.get(), *due);
  // Each row is read once into its record; the probe and the report take it from there.
  std::vector<DueMonitor> rows;
  rows.reserve(due->size());
  for (const Row& r : *due) rows.push_back(dueMonitorFromRow(r));
  due->clear();
  counters_->dueQueryNs += sinceNs(t0);
  counters_->dueQueryCpuNs += threadCpuNs() - cpu0;
  if (rows.empty()) return;
  counters_->batches++;
  if (opts_.onBatch) {
    std::vector<int64_t> ids;
    for (const DueMonitor& m : rows) ids.push_back(m.id);
    opts_.onBatch(ids);
  }

  // max_concurrent_probes lanes take the rows in order, so no more checks than that run at once;
  // a lane that finishes a check takes the next row itself, without a hand-over.
  const size_t lanes = std::min(rows.size(), static_cast<size_t>(settings.max_concurrent_probes));
  checks_.reserve(lanes);
  std::mutex rowMu;
  size_t nextRow = 0;
  std::mutex doneMu;
  std::condition_variable doneCv;
  size_t running = lanes;
  auto lane = [&, db, cfg] {
    for (;;) {
      const DueMonitor* row = nullptr;
      int64_t id = 0;
      {
        std::lock_guard lock(rowMu);
        while (row == nullptr && nextRow < rows.size() && !stopRequested_) {
          const DueMonitor& r = rows[nextRow++];
          id = r.id;
          if (tryAcquireProbe(id, kWorkerNodeID)) {
            row = &r;
          } else {
            counters_->skipped++;
          }
        }
      }
      if (row == nullptr) break;
      try {
        probeOne(*db, *row, *cfg, settings);
      } catch (const std::exception& e) {
        platform::log::printf("[worker] check {}: {}", id, e.what());
      } catch (...) {
        platform::log::printf("[worker] check {}: {}", id, "unknown error");
      }
      releaseProbe(id, kWorkerNodeID);
      counters_->checks++;
    }
    std::lock_guard lock(doneMu);
    if (--running == 0) doneCv.notify_all();
  };
  for (size_t i = 0; i < lanes; ++i) checks_.run(lane);
  std::unique_lock lock(doneMu);
  doneCv.wait(lock, [&] { return running == 0; });
}

void Worker::probeOne(Database& db, const DueMonitor& row, const core::Config& cfg,
                      const core::MonitorConfig& settings) {
  auto t0 = Clock::now();
  int64_t cpu0 = threadCpuNs();
  ProbeResult r = ProbeHTTPWithOptions(row.method, row.url, settings.user_agent, row.timeoutSec, row.followRedirects,
                                       row.expectedStatus, row.customHeaders);
  int64_t cpu1 = threadCpuNs();
  auto t1 = Clock::now();
  counters_->probeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  counters_->probeCpuNs += cpu1 - cpu0;

  const int64_t checkedAt = nowUnix();
  ApplyProbeReport(&db, &cfg, row, kWorkerNodeID, kWorkerRegionCode, checkedAt, r.StatusCode,
                   clampInt(r.ResponseMs), r.Up, r.ErrorType, r.ErrorMessage);
  counters_->applyNs += sinceNs(t1);
  counters_->applyCpuNs += threadCpuNs() - cpu1;
}

void Worker::retentionLoop(int64_t days) {
  while (sleepUntil(Clock::now() + opts_.retentionPeriod)) {
    std::optional<core::Config> cfg = core::GetConfig();
    days = retentionDaysFrom(cfg ? &*cfg : nullptr, days);
    std::shared_ptr<Database> db = core::GetDB();
    if (db) {
      counters_->purges++;
      try {
        runRetentionOnce(*db, days, nowUnix());
      } catch (...) {
        // Purge errors are passed over; the next purge comes one period later.
      }
    }
    if (opts_.onRetention) opts_.onRetention(counters_->purges);
  }
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

namespace {

std::mutex processWorkerMu;
Worker* processWorker = nullptr;  // never freed: a stop that times out leaves its threads running

}  // namespace

void Start(const core::Config& cfg) {
  std::lock_guard lock(processWorkerMu);
  if (processWorker != nullptr) return;
  processWorker = new Worker();
  processWorker->Start(&cfg);
}

bool StopWorker(Clock::duration timeout) {
  std::lock_guard lock(processWorkerMu);
  return processWorker == nullptr || processWorker->Stop(timeout);
}

WorkerStats ProcessWorkerStats() {
  std::lock_guard lock(processWorkerMu);
  return processWorker ? processWorker->stats() : WorkerStats{};
}

void MigrateCheckLogTablesOnStart() {
  std::shared_ptr<Database> db = core::GetDB();
  if (!db) {
    platform::log::printf("warn: check log shard migrate: {}", "database not initialized");
    return;
  }
  if (auto r = MigrateAllCheckLogShardTables(*db); !r) {
    platform::log::printf("warn: check log shard migrate: {}", r.error().message);
  }
}

}  // namespace monitor
