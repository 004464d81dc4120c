// The monitoring worker at full load: N monitors on the local test target (run in a child
// process), the real scheduler with raised batch and concurrency settings, every check stored in
// MariaDB. Prints sustained checks/s, our CPU per check, peak RSS, database statements per check,
// the target's own capacity from the same run, and where the time goes.
//
// Usage: bench_engine [monitors=10000] [seconds=20] [batch=3000] [concurrency=100] [interval=1] [sites=10]
// The monitors are spread over `sites` origins (one target port each): the probe keeps at most 20
// idle connections per origin, as real monitors are spread over many sites.
//
// Realistic mode: bench_engine realistic [key=value ...] (keys and defaults below, see runRealistic)
// runs monitors at a real interval with a share of sites that time out, first due times spread over
// one interval, the worker's own settings (defaults unless given), and prints checks/s stored against
// checks/s due and the lateness of checks; soak=N prints RSS every minute for N minutes.
// Needs TILVAR_TEST_DB_HOST/PORT/USER/PASSWORD (bench/engine/run.sh starts a private MariaDB).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "monitor/check_log_tables.h"
#include "monitor/probe.h"
#include "monitor/worker.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "support/test_config.h"
#include "support/test_db.h"
#include "support/test_target.h"
#include "support/wrk.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::db::Args;
using platform::db::Database;
using platform::db::Row;
using platform::db::Rows;
using platform::db::Value;

// Counts the statements our code sends and the wall time they take.
class CountingDatabase final : public Database {
 public:
  explicit CountingDatabase(std::shared_ptr<Database> inner) : in_(std::move(inner)) {}
  std::atomic<int64_t> statements{0};
  std::atomic<int64_t> wallNs{0};

  // Runs one call of the inner database, counts it whether it gives a value or an error, and adds
  // its duration. Durations of calls that overlap on different threads are summed, so wallNs can
  // exceed the elapsed time: ten threads waiting 1 s each add 10 s.
  template <typename F>
  auto timed(F&& f) {
    auto t0 = Clock::now();
    auto r = f();
    statements++;
    wallNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return r;
  }

  platform::Result<void> Close() override { return in_->Close(); }
  platform::Result<int64_t> DeletePrepared(std::string_view sql, const Args& args) override {
    return timed([&] { return in_->DeletePrepared(sql, args); });
  }
  platform::Result<Rows> GetAllPrepared(std::string_view sql, const Args& args) override {
    return timed([&] { return in_->GetAllPrepared(sql, args); });
  }
  // Passed through uncounted, so statements that a caller runs directly on the pool do not show up
  // in statements or wallNs.
  std::shared_ptr<platform::db::Pool> GetDB() override { return in_->GetDB(); }
  platform::Result<Value> GetOnePrepared(std::string_view sql, const Args& args) override {
    return timed([&] { return in_->GetOnePrepared(sql, args); });
  }
  platform::Result<std::optional<Row>> GetRowPrepared(std::string_view sql, const Args& args) override {
    return timed([&] { return in_->GetRowPrepared(sql, args); });
  }
  platform::Result<int64_t> InsertPrepared(std::string_view sql, const Args& args) override {
    return timed([&] { return in_->InsertPrepared(sql, args); });
  }
  platform::Result<int64_t> UpdatePrepared(std::string_view sql, const Args& args) override {
    return timed([&] { return in_->UpdatePrepared(sql, args); });
  }

 private:
  std::shared_ptr<Database> in_;
};

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes,
// which is why the forked target does not weigh on the result.
double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The key must include its colon, as in "VmRSS:". atol skips the blanks after it and stops at the
// unit, so "VmRSS:   20480 kB" gives 20480. A key that is not found gives 0.
long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The target runs in a child process so that its CPU is not counted as ours.
struct TargetChild {
  pid_t pid = -1;
  // One port per site, in the order the child wrote them; siteURL in both modes indexes this list.
  std::vector<int> ports;
  int keepAlive = -1;  // closing it ends the child
};

// Returns only after one port per site has arrived through portPipe, so every target object has
// been constructed by then. Call it before any thread is started: fork copies only the calling
// thread, and a lock held by another one would stay locked in the child.
TargetChild forkTarget(int sites) {
  int portPipe[2], lifePipe[2];
  if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) std::exit(2);
  pid_t pid = fork();
  if (pid == 0) {
    close(portPipe[0]);
    // The child must drop its own copy of the write end. While that copy was open, the read below
    // would never see the end of the pipe and the child would never stop.
    close(lifePipe[1]);
    {
      std::vector<std::unique_ptr<testsupport::TestTarget>> targets;
      for (int i = 0; i < sites; ++i) {
        targets.push_back(std::make_unique<testsupport::TestTarget>());
        int port = targets.back()->port();
        (void)!write(portPipe[1], &port, sizeof port);
      }
      char b;
      // Nothing is ever written to this pipe. read blocks until the parent's end is closed, by an
      // explicit close or by the parent's exit, so the child also ends when the parent stops early
      // through fail.
      while (read(lifePipe[0], &b, 1) > 0) {
      }
      for (auto& t : targets) t->stop();
    }
    // _exit skips the exit handlers and the flush of stdio buffers that were copied from the
    // parent at the fork. The block above has already destroyed the targets.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early makes the read below return 0 and the
  // bench exit, where it would otherwise wait forever.
  close(portPipe[1]);
  close(lifePipe[0]);
  TargetChild c;
  c.pid = pid;
  c.keepAlive = lifePipe[1];
  for (int i = 0; i < sites; ++i) {
    int port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) std::exit(2);
    c.ports.push_back(port);
  }
  close(portPipe[0]);
  return c;
}

// Reads one counter of the whole server, covering all its connections since it started, so only
// the difference between two readings is of use. A failed query or an unknown name gives 0.
int64_t serverStatus(Database& db, const char* name) {
  auto r = db.GetAllPrepared(std::string("SHOW GLOBAL STATUS LIKE '") + name + "'");
  if (!r || r->empty()) return 0;
  return platform::db::toInt64(platform::db::toString(r->front(), "Value").empty()
                                   ? Value()
                                   : Value(platform::db::toString(r->front(), "Value")));
}

// A failed count gives 0. If that happens in the second snapshot of main, the difference is not
// positive and the run stops there without printing rates.
int64_t storedChecks(Database& db) {
  auto n = db.GetOnePrepared("SELECT COUNT(*) FROM " + monitor::CheckLogTableForUnix(0));
  return n ? platform::db::schemaCount(*n) : 0;
}

// Never returns, so callers may use a result right after testing it. The exit also closes the pipe
// that keeps the target child alive.
void fail(const std::string& what) {
  std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
  std::exit(1);
}


struct RealisticOptions {
  int monitors = 10000;
  int interval = 300;       // seconds between two checks of a monitor
  double timeouts = 0.05;   // share of sites that never answer within the monitor's time-out
  int timeoutSec = 10;      // the monitors' timeout_sec
  double minutes = 4;       // length of the run (ignored with soak)
  int soak = 0;             // minutes; RSS printed every minute
  int tick = 10;            // the worker's defaults unless given
  int batch = 100;
  int concurrency = 20;
  int sites = 10;
};

// users rows u0.. (500 to an insert) created at createdAt; the first one's id.
int64_t insertOwners(Database& db, int users, int64_t createdAt) {
  // Rows go in by blocks: 1200 users make inserts of 500, 500 and 200. With three arguments a row,
  // a full block has 1500 placeholders, well below the 65,535 a prepared statement can take.
  for (int u = 0; u < users; u += 500) {
    std::string sql = "INSERT INTO tl_users (username, email, password, status, alert_enabled, created_at) VALUES ";
    Args args;
    for (int i = u; i < std::min(users, u + 500); ++i) {
      sql += (i > u ? ",(?, ?, 'x', 1, 0, ?)" : "(?, ?, 'x', 1, 0, ?)");
      args.insert(args.end(), {"u" + std::to_string(i), "u" + std::to_string(i) + "@bench.test", createdAt});
    }
    if (auto r = db.UpdatePrepared(sql, args); !r) fail(r.error().message);
  }
  // Callers compute the owner of monitor i as this id + i / 10, which relies on the new rows
  // having consecutive ids.
  auto firstUser = db.GetOnePrepared("SELECT MIN(id) FROM tl_users");
  return firstUser ? platform::db::toInt64(*firstUser) : 1;
}

// Every monitor assigned to the local probe node at its own due time, and the check-log tables made.
void assignLocalProbeAndLogTables(Database& db) {
  // Copies from the monitors already in the table, so it has to run after all of them are
  // inserted; one added later would get no assignment. Taking over next_check_at keeps the spread
  // of the due times.
  if (auto r = db.UpdatePrepared(
          "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, "
          "created_at, updated_at) SELECT id, 'local', 'default', next_check_at, created_at, updated_at "
          "FROM tl_monitors");
      !r) {
    fail(r.error().message);
  }
  if (auto r = monitor::MigrateAllCheckLogShardTables(db); !r) fail(r.error().message);
}

// Picks the value at the nearest rank: for 5 values and p = 0.5, k is int(0.5 * 4 + 0.5) = 2, the
// middle one. nth_element only puts that one value in its place, which is cheaper than a full sort
// but leaves the caller's vector reordered. An empty vector gives 0.
double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return double(v[k]);
}

// Runs the worker for the set time, then works out the lateness from the stored check log alone,
// comparing it with the due times kept in firstDue. The arguments start after the word
// "realistic".
int runRealistic(int argc, char** argv) {
  RealisticOptions o;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) fail("realistic: expected key=value, got " + a);
    // Splits at the first '='. The numbers go through atoi and atof, so text that is not a number
    // becomes 0. Only sites is raised to at least 1, because siteURL takes a remainder by it.
    std::string k = a.substr(0, eq), v = a.substr(eq + 1);
    if (k == "monitors") o.monitors = std::atoi(v.c_str());
    else if (k == "interval") o.interval = std::atoi(v.c_str());
    else if (k == "timeouts") o.timeouts = std::atof(v.c_str());
    else if (k == "timeout_sec") o.timeoutSec = std::atoi(v.c_str());
    else if (k == "minutes") o.minutes = std::atof(v.c_str());
    else if (k == "soak") o.soak = std::atoi(v.c_str());
    else if (k == "tick") o.tick = std::atoi(v.c_str());
    else if (k == "batch") o.batch = std::atoi(v.c_str());
    else if (k == "concurrency") o.concurrency = std::atoi(v.c_str());
    else if (k == "sites") o.sites = std::max(1, std::atoi(v.c_str()));
    else fail("realistic: unknown key " + k);
  }
  const double runSeconds = o.soak > 0 ? o.soak * 60.0 : o.minutes * 60.0;

  // Set before the fork so that the child inherits it: writing to a connection the peer has closed
  // then returns an error and does not kill the process.
  signal(SIGPIPE, SIG_IGN);
  TargetChild target = forkTarget(o.sites);
  auto siteURL = [&](int i) { return "http://127.0.0.1:" + std::to_string(target.ports[i % o.sites]); };
  if (!testsupport::testDBServerOptions()) fail("TILVAR_TEST_DB_HOST is not set (use bench/engine/run.sh)");
  auto made = testsupport::TestDatabase::create(true);
  if (!made) fail(made.error().message);
  auto tdb = std::move(*made);
  Database& db = tdb->db();

  // Monitors of ten per user; every 1/timeouts-th one points at a path that answers long after the
  // monitor's time-out (the probe gives up, retries once, gives up again). First due times are
  // spread evenly at random over one interval from now.
  const int64_t start = std::time(nullptr);
  // The fixed seed gives the same slow monitors and the same offsets on each run with equal
  // options, so runs can be compared.
  std::mt19937 rng(42);
  // Rounds up, so a last group of fewer than ten still has an owner: 10001 monitors need 1001
  // users.
  const int users = (o.monitors + 9) / 10;
  const int64_t userBase = insertOwners(db, users, start);
  // The delay is in milliseconds and outlasts both attempts of the probe: a time-out of 10 s gives
  // (30 + 5) * 1000 = 35000, against 20 s for two attempts.
  const std::string slowPath = "/delay/" + std::to_string((o.timeoutSec * 3 + 5) * 1000);
  int slowCount = 0;
  std::vector<int64_t> firstDue(o.monitors);
  for (int m = 0; m < o.monitors; m += 500) {
    std::string sql =
        "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
        "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) VALUES ";
    Args args;
    for (int i = m; i < std::min(o.monitors, m + 500); ++i) {
      sql += (i > m ? "," : "");
      sql += "(?, ?, ?, 'GET', ?, ?, 200, 1, 'local', 'default', 1, ?, ?, ?)";
      // Each monitor is drawn on its own, so the share is met only roughly: 5% of 10000 is about
      // 500. The real number is kept in slowCount and printed.
      bool slow = o.timeouts > 0 && (std::uniform_real_distribution<double>(0, 1)(rng) < o.timeouts);
      slowCount += slow;
      // The offset runs from 0 to interval - 1; max guards against a remainder by zero. The value
      // is kept here because the first check of each monitor is measured against it after the run.
      firstDue[i] = start + static_cast<int64_t>(rng() % static_cast<unsigned>(std::max(1, o.interval)));
      // The order must match the eight placeholders of the row above. The m parameter makes each
      // monitor's URL different.
      args.insert(args.end(), {userBase + i / 10, "m" + std::to_string(i),
                               siteURL(i) + (slow ? slowPath : "/ok") + "?m=" + std::to_string(i), o.interval,
                               o.timeoutSec, firstDue[i], start, start});
    }
    if (auto r = db.UpdatePrepared(sql, args); !r) fail(r.error().message);
  }
  assignLocalProbeAndLogTables(db);
  // Maps database ids back to positions in firstDue: the monitor at index i is taken to have the
  // id monitorBase + i.
  auto firstMonitor = db.GetOnePrepared("SELECT MIN(id) FROM tl_monitors");
  const int64_t monitorBase = firstMonitor ? platform::db::toInt64(*firstMonitor) : 1;

  testsupport::TempDir dir;
  testsupport::loadTestConfig(dir.path().string(),
                              {{"app", {{"item_url_secret", "bench"}}},
                               {"monitor",
                                {{"worker_enabled", true},
                                 {"scheduler_tick_sec", o.tick},
                                 {"batch_size", o.batch},
                                 {"max_concurrent_probes", o.concurrency}}}});
  // Start gets no database, so the process-wide one is set first. The address allowance must also
  // be in place before the first probe, as all the URLs point to 127.0.0.1.
  core::setProcessDB(tdb->shared());
  monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{true, {}});

  std::printf("engine realistic: %d monitors on %d sites, interval %d s, %d (%.1f%%) time out after %d s, "
              "tick %d s, batch %d, concurrency %d, %s %.0f min\n",
              o.monitors, o.sites, o.interval, slowCount, 100.0 * slowCount / std::max(1, o.monitors), o.timeoutSec,
              o.tick, o.batch, o.concurrency, o.soak > 0 ? "soak" : "run", runSeconds / 60);
  std::fflush(stdout);
  monitor::Worker worker;
  const auto t0 = Clock::now();
  worker.Start(nullptr);
  // Taken once the worker has started, so the baseline already includes what seeding the tables
  // left in memory.
  const double rss0 = statusKB("VmRSS:") / 1024.0;
  if (o.soak > 0) std::printf("minute  0: RSS %.1f MB\n", rss0);
  std::vector<double> rssByMinute{rss0};
  for (int minute = 1; Clock::now() - t0 < std::chrono::duration<double>(runSeconds); ++minute) {
    // Each wake-up is computed from t0 and not from the last one, so the time spent printing does
    // not add up. The last is cut to the end of the run: 2.5 minutes wake at 60, 120 and 150 s.
    auto until = t0 + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(std::min(runSeconds, minute * 60.0)));
    std::this_thread::sleep_until(until);
    if (o.soak > 0) {
      rssByMinute.push_back(statusKB("VmRSS:") / 1024.0);
      std::printf("minute %2d: RSS %.1f MB, checks %ld\n", minute, rssByMinute.back(), long(worker.stats().checks));
      std::fflush(stdout);
    }
  }
  // Read before Stop, so that waiting for the worker to finish does not add to the lateness of
  // monitors that were never checked.
  const int64_t end = std::time(nullptr);
  worker.Stop();
  // Before the analysis below reads the whole check log back.
  const double rssEnd = statusKB("VmRSS:") / 1024.0, hwmEnd = statusKB("VmHWM:") / 1024.0;
  // The close must come before waitpid, since the child runs until its pipe ends and the wait
  // would otherwise never return. The worker is stopped by now, so no probe loses its target
  // midway.
  close(target.keepAlive);
  waitpid(target.pid, nullptr, 0);

  // Lateness of each stored check: its time minus (the previous check's time + interval), the
  // first check measured against the monitor's first due time.
  auto rows = db.GetAllPrepared("SELECT monitor_id, checked_at FROM " + monitor::CheckLogTableForUnix(start) +
                                " ORDER BY monitor_id, checked_at");
  if (!rows) fail(rows.error().message);
  std::vector<int64_t> lateness;
  lateness.reserve(rows->size());
  std::vector<bool> checked(o.monitors, false);
  // No id equals -1, so the first row is treated as the first check of its monitor.
  int64_t prevMonitor = -1, prevAt = 0;
  for (const Row& r : *rows) {
    int64_t id = platform::db::toInt64(r, "monitor_id"), at = platform::db::toInt64(r, "checked_at");
    int64_t idx = id - monitorBase;
    if (idx < 0 || idx >= o.monitors) continue;
    // The rows are sorted by monitor and time, so the row before is the previous check if its id
    // is the same. With interval 300, a first due time of 1000 and checks at 1010 and 1315, the
    // lateness is 10 and then 1315 - 1310 = 5: a delay is counted once and not carried on to later
    // checks.
    int64_t due = id == prevMonitor ? prevAt + o.interval : firstDue[idx];
    lateness.push_back(std::max<int64_t>(0, at - due));
    checked[idx] = true;
    prevMonitor = id;
    prevAt = at;
  }
  // Monitors never checked are late by at least the time from their due time to the end.
  int64_t never = 0;
  std::vector<int64_t> neverLate;
  for (int i = 0; i < o.monitors; ++i) {
    // Monitors whose first due time lies after the end are left out. This matters when the run is
    // shorter than the interval, as with the defaults of 240 s and 300 s.
    if (!checked[i] && firstDue[i] <= end) {
      ++never;
      neverLate.push_back(end - firstDue[i]);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double stored = double(rows->size());
  // The due rate is monitors / interval, by default 10000 / 300 = 33.3 checks/s, and takes nothing
  // off for monitors that time out.
  std::printf("checks/s stored vs due:  %.1f / %.1f  (%.0f checks in %.0f s)\n", stored / elapsed,
              double(o.monitors) / o.interval, stored, elapsed);
  std::vector<int64_t> l = lateness;
  std::printf("lateness of stored checks (s): p50 %.0f, p99 %.0f, max %.0f\n", percentile(l, 0.5),
              percentile(l, 0.99), l.empty() ? 0.0 : double(*std::max_element(l.begin(), l.end())));
  std::printf("monitors due but never checked: %ld of %d", long(never), o.monitors);
  if (!neverLate.empty())
    std::printf(" (late by at least %.0f s at the median)", percentile(neverLate, 0.5));
  std::printf("\nRSS start / end / peak of the run: %.1f / %.1f / %.1f MB\n", rss0, rssEnd, hwmEnd);
  // Only a soak adds samples after the first one, so this part needs a soak of at least two
  // minutes.
  if (rssByMinute.size() > 2) {
    // Growth once warmed up: the last 20 minutes (the second half of a shorter soak).
    const size_t last = rssByMinute.size() - 1;
    // A soak of 60 minutes compares minute 40 with minute 60, one of 10 minutes compares 5 with
    // 10.
    const size_t from = last > 20 ? last - 20 : last / 2;
    // The extremes over the same window show a swing that the two end points alone would hide.
    auto [lo, hi] = std::minmax_element(rssByMinute.begin() + from, rssByMinute.end());
    std::printf("RSS minute %zu -> %zu: %.1f -> %.1f MB (%+.1f%%), lowest %.1f, highest %.1f MB\n", from, last,
                rssByMinute[from], rssByMinute[last], 100 * (rssByMinute[last] / rssByMinute[from] - 1), *lo, *hi);
  }
  return 0;
}

}  // namespace

// Full-load mode: seeds monitors that are all overdue, lets the worker warm up, and takes two
// snapshots of running counters. Each rate and per-check figure comes from the difference between
// them; peak RSS is the exception.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "realistic") return runRealistic(argc - 2, argv + 2);
  const int monitors = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 3000;
  const int concurrency = argc > 4 ? std::atoi(argv[4]) : 100;
  const int interval = argc > 5 ? std::atoi(argv[5]) : 1;
  const int sites = argc > 6 ? std::max(1, std::atoi(argv[6])) : 10;

  signal(SIGPIPE, SIG_IGN);
  TargetChild target = forkTarget(sites);  // before any thread exists
  auto siteURL = [&](int i) { return "http://127.0.0.1:" + std::to_string(target.ports[i % sites]); };
  if (!testsupport::testDBServerOptions()) fail("TILVAR_TEST_DB_HOST is not set (use bench/engine/run.sh)");

  // Measured before the worker starts, so the two do not compete for the target. It loads the
  // first site only, and a result of 0 leaves the line out of the report.
  double capacity = testsupport::wrkCapacity(siteURL(0) + "/ok", concurrency, 3);

  auto made = testsupport::TestDatabase::create(true);
  if (!made) fail(made.error().message);
  auto tdb = std::move(*made);
  // A second pool on the same test database, sized to the load: concurrency 100 allows 108
  // connections. The idle limit equals the open limit, so connections can stay open between
  // bursts.
  platform::db::Options opts = tdb->options();
  opts.maxOpen = concurrency + 8;
  opts.maxIdle = concurrency + 8;
  auto opened = platform::db::openDatabase(opts);
  if (!opened) fail(opened.error().message);
  // This wrapper becomes the process database below, which is how the worker's statements get
  // counted. The status queries use the inner database directly and stay out of the count.
  auto counting = std::make_shared<CountingDatabase>(*opened);
  Database& db = *counting;

  // Owners of ten monitors each, and the monitors with their assignments, due at spread times.
  const int64_t now = std::time(nullptr);
  std::mt19937 rng(42);
  const int users = (monitors + 9) / 10;
  const int64_t userBase = insertOwners(db, users, now);
  for (int m = 0; m < monitors; m += 500) {
    std::string sql =
        "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
        "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) VALUES ";
    Args args;
    for (int i = m; i < std::min(monitors, m + 500); ++i) {
      sql += (i > m ? "," : "");
      sql += "(?, ?, ?, 'GET', ?, 10, 200, 1, 'local', 'default', 1, ?, ?, ?)";
      // Due times lie 0 to 59 s in the past, so every monitor is due when the worker starts and
      // there is a full load from the first tick.
      int64_t next = now - static_cast<int64_t>(rng() % 60);
      args.insert(args.end(), {userBase + i / 10, "m" + std::to_string(i), siteURL(i) + "/ok?m=" + std::to_string(i),
                               interval, next, now, now});
    }
    if (auto r = db.UpdatePrepared(sql, args); !r) fail(r.error().message);
  }
  assignLocalProbeAndLogTables(db);

  testsupport::TempDir dir;
  testsupport::loadTestConfig(dir.path().string(),
                              {{"app", {{"item_url_secret", "bench"}}},
                               {"monitor",
                                {{"worker_enabled", true},
                                 {"scheduler_tick_sec", 1},
                                 {"batch_size", batch},
                                 {"max_concurrent_probes", concurrency}}}});
  core::setProcessDB(counting);
  monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{true, {}});

  monitor::Worker worker;
  worker.Start(nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: connections, pools, threads

  // Without a positive pid the server's CPU reads as 0 and its line is not printed.
  const pid_t dbPid = testsupport::mariadbPid(db);
  auto snapshot = [&] {
    struct S {
      Clock::time_point at;
      double cpu, targetCPU, serverCPU;
      int64_t stored, statements, dbWallNs, prepares, executes;
      monitor::WorkerStats w;
    };
    // The braces evaluate from left to right, so the initializers must keep the order of the
    // fields. The time is read first, and the row count's own statement is already included in
    // statements.
    return S{Clock::now(),          processCPUSeconds(),        testsupport::cpuSecondsOf(target.pid),
             dbPid > 0 ? testsupport::cpuSecondsOf(dbPid) : 0,                  storedChecks(db),
             counting->statements,  counting->wallNs,           serverStatus(**opened, "Com_stmt_prepare"),
             serverStatus(**opened, "Com_stmt_execute"),        worker.stats()};
  };
  const std::string loadBefore = testsupport::loadAverage();
  auto a = snapshot();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto b = snapshot();
  const std::string loadAfter = testsupport::loadAverage();
  // Stopping comes after the second snapshot, so the shutdown work is in neither the CPU nor the
  // statement figures.
  worker.Stop();
  close(target.keepAlive);
  waitpid(target.pid, nullptr, 0);

  const double elapsed = std::chrono::duration<double>(b.at - a.at).count();
  const double checks = double(b.stored - a.stored);
  // The worker's own count of checks, used as divisor for its step timers; the other figures are
  // divided by the rows stored. The two can differ by checks that were in progress at a snapshot.
  const double finished = double(b.w.checks - a.w.checks);
  if (checks <= 0) fail("no checks were stored");
  const double rate = checks / elapsed;
  // 8 CPU seconds over 40000 checks give 0.2 ms.
  const double cpuMsPerCheck = (b.cpu - a.cpu) / checks * 1e3;
  // The peak covers the whole life of the process, with seeding and warm-up, and not just the
  // measured window.
  const long hwmKB = statusKB("VmHWM:");
  const double stmtsPerCheck = double(b.statements - a.statements) / checks;
  auto perCheckUs = [&](int64_t ns) { return ns / 1e3 / finished; };

  std::printf("engine: %d monitors on %d sites, interval %d s, tick 1 s, batch %d, concurrency %d, measured %.1f s "
              "after 3 s warm-up\n",
              monitors, sites, interval, batch, concurrency, elapsed);
  if (capacity > 0) std::printf("target capacity (wrk, one site, %d connections): %9.0f req/s\n", concurrency, capacity);
  std::printf("sustained checks stored in MariaDB:      %9.0f checks/s   (%.0f checks, %ld batches)\n", rate, checks,
              long(b.w.batches - a.w.batches));
  // Milliseconds per check and CPU seconds per 1,000 checks are the same number, so one variable
  // fills both places.
  std::printf("our CPU per check:                       %9.3f ms         (= %.3f CPU s per 1,000 checks; %.2f cores busy)\n",
              cpuMsPerCheck, cpuMsPerCheck, (b.cpu - a.cpu) / elapsed);
  std::printf("target CPU per request (child process):  %9.3f ms\n", (b.targetCPU - a.targetCPU) / checks * 1e3);
  if (dbPid > 0) {
    std::printf("MariaDB server CPU per check:            %9.3f ms         (%.2f cores busy)\n",
                (b.serverCPU - a.serverCPU) / checks * 1e3, (b.serverCPU - a.serverCPU) / elapsed);
  }
  std::printf("peak RSS (VmHWM):                        %9.1f MB\n", hwmKB / 1024.0);
  std::printf("DB statements per check (our calls):     %9.2f\n", stmtsPerCheck);
  std::printf("server prepares / executes per check:    %9.2f / %.2f\n", (b.prepares - a.prepares) / checks,
              (b.executes - a.executes) / checks);
  std::printf("where the time goes, per check (wall | thread CPU):\n");
  std::printf("  probe (HTTP)                           %9.1f us | %7.1f us\n", perCheckUs(b.w.probeNs - a.w.probeNs),
              perCheckUs(b.w.probeCpuNs - a.w.probeCpuNs));
  std::printf("  apply result (DB writes, alerts)       %9.1f us | %7.1f us\n", perCheckUs(b.w.applyNs - a.w.applyNs),
              perCheckUs(b.w.applyCpuNs - a.w.applyCpuNs));
  std::printf("  scheduling: due query + channel merge  %9.1f us | %7.1f us\n",
              perCheckUs(b.w.dueQueryNs - a.w.dueQueryNs), perCheckUs(b.w.dueQueryCpuNs - a.w.dueQueryCpuNs));
  // Waiting time summed over all threads. It overlaps the steps above that use the database, so it
  // must not be added to them.
  std::printf("  all DB statements (wall, any thread)   %9.1f us\n", (b.dbWallNs - a.dbWallNs) / 1e3 / checks);
  // Nanoseconds / 1e6 give milliseconds, to match cpuMsPerCheck. With 0.200 ms in total and 0.150
  // ms in the three steps, the line below prints 50 us.
  double accounted = ((b.w.probeCpuNs - a.w.probeCpuNs) + (b.w.applyCpuNs - a.w.applyCpuNs) +
                      (b.w.dueQueryCpuNs - a.w.dueQueryCpuNs)) / 1e6 / checks;
  std::printf("  CPU outside those steps                %9.1f us\n", (cpuMsPerCheck - accounted) * 1e3);

  std::printf("machine load average (1/5/15 min) before / after: %s / %s on %ld CPUs\n", loadBefore.c_str(),
              loadAfter.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  // VmHWM is in kB, so the limit of 64 MB is 65536. A missed target only changes the printed word;
  // the exit status stays 0.
  bool okRate = rate >= 2000, okCPU = cpuMsPerCheck <= 0.5, okRSS = hwmKB <= 64 * 1024;
  std::printf("targets: >= 2000 checks/s %s; <= 0.5 ms CPU/check %s; <= 64 MB peak RSS %s\n", okRate ? "MET" : "MISSED",
              okCPU ? "MET" : "MISSED", okRSS ? "MET" : "MISSED");
  return 0;
}
