// The worker end to end: MariaDB, the local HTTP target, the SMTP sink and the DingTalk stand-in,
// with a one-second tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "monitor/engine_env.h"
#include "monitor/probe.h"
#include "monitor/worker.h"
#include "support/test_target.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// Declared ahead because the first test uses it; the definition stands at the end of this
// namespace.
std::string decodeSubject(const std::string& data);

// Runs a real worker and lets the tests follow it by its ticks. The hooks set in start() record
// ticks, purges and batches under watchMu; ticks and purges also signal watchCv, on which
// untilTick waits. Tests add their monitors first, call start() once and then wait for a condition
// on the database, the target or the worker's counters.
class WorkerE2E : public EngineSite {
 protected:
  void SetUp() override {
    EngineSite::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be noticed here before the
    // set-up goes on.
    if (IsSkipped()) return;
    monitor::ProbeAddressAllowance allow;
    allow.loopback = true;
    monitor::SetProbeAddressAllowanceForTesting(allow);
  }
  void TearDown() override {
    // The worker is stopped before the base class takes its site down, as its checks use the
    // database and its hooks use this fixture. It is null when the test was skipped or failed
    // before start(); a test may also have stopped it already.
    if (worker) worker->Stop();
    monitor::SetProbeAddressAllowanceForTesting(std::nullopt);
    EngineSite::TearDown();
  }
  // Forces a one-second tick whatever the caller's settings say. Of the caller's hooks only
  // onBatch is kept and chained; onTick and onRetention are replaced by the fixture's own.
  void start(nlohmann::json monitorSettings, monitor::WorkerOptions opts = {}) {
    monitorSettings["scheduler_tick_sec"] = 1;
    configure({.mail = true, .dingtalk = true, .monitor = monitorSettings});
    // The caller's hook is copied out before the field is overwritten, otherwise it would be lost.
    // It runs before watchMu is taken, so it can lock a mutex of its own without holding both.
    auto onBatch = opts.onBatch;
    opts.onBatch = [this, onBatch](const std::vector<int64_t>& ids) {
      if (onBatch) onBatch(ids);
      std::lock_guard lock(watchMu);
      batches.push_back(ids);
    };
    opts.onTick = [this](int64_t n) {
      std::lock_guard lock(watchMu);
      ticks = n;
      watchCv.notify_all();
    };
    opts.onRetention = [this](int64_t n) {
      std::lock_guard lock(watchMu);
      purges = n;
      watchCv.notify_all();
    };
    worker = std::make_unique<monitor::Worker>(opts);
    worker->Start(nullptr);
  }
  // Evaluates pred after every tick of the worker (each tick's checks and their database writes
  // are done by then); false when it still fails after maxTicks more ticks.
  template <typename Pred>
  bool untilTick(Pred pred, int64_t maxTicks = 30) {
    // The predicate runs without watchMu held, because predicates may call tickCount(), which
    // locks the same non-recursive mutex. Several ticks can pass during one evaluation; seen then
    // jumps to the latest, and the round still counts as one wait.
    for (int64_t seen = tickCount(), waited = 0;; ++waited) {
      if (pred()) return true;
      if (waited >= maxTicks) return false;
      std::unique_lock lock(watchMu);
      // A guard against a worker that stopped ticking, not a measure of speed.
      if (!watchCv.wait_for(lock, 120s, [&] { return ticks > seen; })) return false;
      seen = ticks;
    }
  }
  // With 5 ticks seen and n = 1 this waits until the count is 6. The limit of n + 1 rounds leaves
  // one to spare.
  void waitTicks(int64_t n) {
    int64_t until = tickCount() + n;
    ASSERT_TRUE(untilTick([&] { return tickCount() >= until; }, n + 1));
  }
  int64_t tickCount() {
    std::lock_guard lock(watchMu);
    return ticks;
  }
  std::vector<std::vector<int64_t>> batchesSeen() {
    std::lock_guard lock(watchMu);
    return batches;
  }
  // Counts the assignments that were checked at least once. A failed query gives -1, which cannot
  // equal an expected count.
  int64_t checkedCount() {
    auto n = db().GetOnePrepared("SELECT COUNT(*) FROM tl_monitor_probe_nodes WHERE last_checked_at > 0");
    return n ? toInt64(*n) : -1;
  }

  testsupport::TestTarget target;
  // Members are destroyed in reverse order, so watchMu and watchCv go before the worker whose
  // hooks use them. That is why TearDown has to stop it first.
  std::unique_ptr<monitor::Worker> worker;
  std::mutex watchMu;
  std::condition_variable watchCv;
  // This counter, purges and batches are written by the worker's hooks, so they are read and
  // written under watchMu.
  int64_t ticks = 0;
  int64_t purges = 0;
  std::vector<std::vector<int64_t>> batches;
};

TEST_F(WorkerE2E, DownRemindersUpToTheMaximumThenRecoveryOnEveryChannel) {
  int64_t user = addUser("ops");
  addDingTalk(user);
  target.setStatus("/svc", 503);
  // Due five seconds ago, so the first tick picks it up, and with an interval of one second it
  // stays in the rotation for the whole test.
  int64_t id = addMonitor(user, target.url("/svc"), nowUnix() - 5, /*interval=*/1, /*timeout=*/2);

  // A maximum of 3 covers the first alert and two reminders. Each writes one mail row and one
  // DingTalk row, which makes the six events awaited below.
  start({{"worker_enabled", true}, {"alert_reminder_intervals_sec", {1, 2}}, {"alert_max_down_mails", 3}});
  // The down alert, then reminders at least 1 s and 2 s after the alert before each.
  // Each alert's steps end with the DingTalk row marked sent and the node's counter set.
  auto settled = [&](size_t n) {
    Rows ev = events(id);
    // The number of rows alone is not enough, since a row can exist while its message is still
    // being sent.
    return ev.size() >= n && toInt64(ev.back(), "channel_sent") == 1;
  };
  ASSERT_TRUE(untilTick([&] { return settled(6) && toInt64(nodeRow(id), "down_alert_count") == 3; }))
      << events(id).size();
  Rows ev = events(id);
  std::vector<std::string> types;
  std::vector<int64_t> mailTimes;
  for (const auto& e : ev) {
    // A mail event has an empty channel; the others get "+dt", so one list shows both the order
    // and the channel. Only mail rows give the times used for the spacing.
    types.push_back(toString(e, "event_type") + (toString(e, "channel").empty() ? "" : "+dt"));
    if (toString(e, "channel").empty()) mailTimes.push_back(toInt64(e, "created_at"));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"down", "down+dt", "down_reminder", "down_reminder+dt", "down_reminder",
                                             "down_reminder+dt"}));
  ASSERT_EQ(mailTimes.size(), 3u);
  EXPECT_GE(mailTimes[1] - mailTimes[0], 1);
  EXPECT_GE(mailTimes[2] - mailTimes[1], 2);
  Row m = monitorRow(id);
  EXPECT_EQ(toInt64(m, "current_state"), 2);
  EXPECT_EQ(toInt64(m, "last_status_code"), 503);
  EXPECT_EQ(toString(m, "last_error"), "local");
  Row node = nodeRow(id);
  EXPECT_EQ(toInt64(node, "current_state"), 2);
  EXPECT_EQ(toInt64(node, "down_alert_count"), 3);
  EXPECT_GE(toInt64(node, "consecutive_failures"), 3);

  // The maximum is reached: further down checks send nothing.
  int64_t failures = toInt64(node, "consecutive_failures");
  // Two more failures than in the snapshot prove that checks went on after the maximum; only then
  // does an unchanged event count mean anything.
  ASSERT_TRUE(untilTick([&] { return toInt64(nodeRow(id), "consecutive_failures") >= failures + 2; }));
  EXPECT_EQ(events(id).size(), 6u);

  target.setStatus("/svc", 200);
  // Recovery adds one mail row and one DingTalk row to the six.
  ASSERT_TRUE(untilTick([&] { return settled(8); }));
  ev = events(id);
  EXPECT_EQ(toString(ev[6], "event_type"), "recovery");
  EXPECT_EQ(toInt64(ev[6], "mail_sent"), 1);
  EXPECT_EQ(toString(ev[7], "event_type"), "recovery");
  EXPECT_EQ(toInt64(ev[7], "channel_sent"), 1);
  m = monitorRow(id);
  EXPECT_EQ(toInt64(m, "current_state"), 1);
  EXPECT_EQ(toInt64(m, "last_status_code"), 200);
  EXPECT_EQ(toString(m, "last_error"), "");
  EXPECT_EQ(toInt64(m, "consecutive_failures"), 0);
  node = nodeRow(id);
  EXPECT_EQ(toInt64(node, "current_state"), 1);
  EXPECT_EQ(toInt64(node, "down_alert_count"), 0);
  EXPECT_EQ(toInt64(node, "last_down_alert_at"), 0);

  // Four mails (down, two reminders, recovery) and four robot messages reached the stand-ins.
  notify::mailSenders().WaitIdle();
  ASSERT_EQ(sink.messages().size(), 4u);
  // Mails go out from parallel senders: compare them in any order.
  std::string subjects;
  for (const auto& msg : sink.messages()) subjects += decodeSubject(msg.data) + "\n";
  // The first down alert counts as number 1, so the two reminders carry the numbers 2 and 3.
  for (const char* want : {"第2次提醒", "第3次提醒", "监控已恢复"}) {
    EXPECT_NE(subjects.find(want), std::string::npos) << want << " in " << subjects;
  }
  EXPECT_TRUE(robot.waitForRequests(4, 10s));
  // Stopping first fixes the number of requests, so a surplus message would show up in the count
  // below.
  worker->Stop();
  EXPECT_EQ(robot.requests().size(), 4u);
}

TEST_F(WorkerE2E, MoreDueThanABatchTakeSeveralTicksLongestOverdueFirst) {
  int64_t user = addUser("bulk", /*alertEnabled=*/false);
  const int64_t now = nowUnix();
  // Inserted in one order, due in another: the due time decides.
  const int64_t due[] = {now - 500, now - 900, now - 700, now - 1000, now - 600};
  std::vector<int64_t> ids;
  // An hour's interval keeps a checked monitor from falling due again during the test, so each one
  // can appear in a single batch only.
  for (int64_t d : due) ids.push_back(addMonitor(user, target.url("/ok"), d, 3600));
  start({{"worker_enabled", true}, {"batch_size", 2}, {"max_concurrent_probes", 20}});
  // Three ticks check the five; the next finds nothing due.
  ASSERT_TRUE(untilTick([&] { return worker->stats().checks >= 5; }));
  // The extra tick gives a wrong fourth batch the chance to appear. With nothing due the hook is
  // not expected to be called, so the count stays at three.
  waitTicks(1);
  auto seen = batchesSeen();
  ASSERT_EQ(seen.size(), 3u);
  // Sorted by due time the offsets are 1000, 900, 700, 600 and 500 seconds, which are ids 3, 1, 2,
  // 4 and 0. Cut into twos this gives {3, 1}, {2, 4} and {0}.
  EXPECT_EQ(seen[0], (std::vector<int64_t>{ids[3], ids[1]}));
  EXPECT_EQ(seen[1], (std::vector<int64_t>{ids[2], ids[4]}));
  EXPECT_EQ(seen[2], (std::vector<int64_t>{ids[0]}));
  EXPECT_EQ(target.hits("/ok"), 5);
  EXPECT_EQ(checkedCount(), 5);
}

TEST_F(WorkerE2E, LegacyMonitorIsCheckedWithinTwoTicksWhileTwoHundredAreDueEveryTick) {
  int64_t user = addUser("busy", /*alertEnabled=*/false);
  const int64_t now = nowUnix();
  // These fill a whole batch of 200 and fall due again after one second. They are also longer
  // overdue than the monitor added below, which is due at now - 1, so by due time it comes after
  // all of them at first.
  for (int i = 0; i < 200; ++i) addMonitor(user, target.url("/ok"), now - 100, 1);
  // A monitor from before node assignments: no assignment row, probe_node_id "".
  auto legacy = db().InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
      "VALUES (?, 'old', ?, 'GET', 60, 5, 200, 1, '', '', 1, ?, 1, 1)",
      {user, target.url("/legacy"), now - 1});
  ASSERT_TRUE(legacy.has_value());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int64_t>> batches;
  monitor::WorkerOptions opts;
  opts.onBatch = [&](const std::vector<int64_t>& b) {
    std::lock_guard lock(mu);
    batches.push_back(b);
    cv.notify_all();
  };
  start({{"worker_enabled", true}, {"batch_size", 200}, {"max_concurrent_probes", 50}}, opts);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return batches.size() >= 2; }));
  bool seen = false;
  // Only the first two batches count, even if more have arrived by now.
  for (size_t i = 0; i < 2; ++i)
    seen = seen || std::find(batches[i].begin(), batches[i].end(), *legacy) != batches[i].end();
  EXPECT_TRUE(seen);
}

TEST_F(WorkerE2E, TheTargetNeverSeesMoreThanMaxConcurrentProbes) {
  int64_t user = addUser("slow", false);
  for (int i = 0; i < 12; ++i) addMonitor(user, target.url("/held"), nowUnix() - 10, 3600);
  // The target lets requests through four at a time: the batch only ends when four checks run at
  // once, and a fifth lane would show as a peak of five.
  target.holdInGroups("/held", 4);
  start({{"worker_enabled", true}, {"batch_size", 100}, {"max_concurrent_probes", 4}});
  bool done = untilTick([&] { return worker->stats().checks >= 12; });
  // The hold is lifted before the assertion, so that a failed wait does not leave requests stuck
  // at the target while the worker is being stopped.
  target.holdInGroups("/held", 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(target.peakConcurrency(), 4);
  // All twelve fit into one batch of 100, so the limit of four was kept within a batch and not by
  // splitting the work over ticks.
  EXPECT_EQ(worker->stats().batches, 1);
}

TEST_F(WorkerE2E, SwitchedOffChecksNothingButRetentionStillPurges) {
  int64_t user = addUser("idle");
  for (int i = 0; i < 5; ++i) addMonitor(user, target.url("/ok"), nowUnix() - 10, 60);
  // A log table for a long past month. It holds no rows, so the 1 in the purge line must be the
  // table itself.
  ASSERT_TRUE(db().UpdatePrepared(
      "CREATE TABLE tl_check_logs_202001 (id BIGINT AUTO_INCREMENT PRIMARY KEY, monitor_id BIGINT NOT NULL, "
      "checked_at INT NOT NULL DEFAULT 0)"));
  monitor::resetKnownCheckLogTables();

  // Capturing starts before the worker does, to catch its start line, and is read only after
  // Stop(), so that no later line is missed.
  testing::internal::CaptureStderr();
  monitor::WorkerOptions opts;
  opts.retentionPeriod = 500ms;
  start({{"worker_enabled", false}}, opts);
  {
    std::unique_lock lock(watchMu);
    // Two ticks are needed to show that nothing is logged per tick; the shortened retention period
    // brings the purge into the same wait.
    ASSERT_TRUE(watchCv.wait_for(lock, 120s, [&] { return ticks >= 2 && purges >= 1; }));
  }
  worker->Stop();
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(target.hits(), 0);
  EXPECT_EQ(checkedCount(), 0);
  EXPECT_EQ(worker->stats().batches, 0);
  EXPECT_NE(log.find("[worker] monitor worker 当前未启用（可在后台 /admin/settings/monitor 开启）"), std::string::npos) << log;
  EXPECT_NE(log.find("[worker] pruned 1 check log records/tables"), std::string::npos) << log;
  // One start line and one purge line; nothing per tick.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  auto left = db().GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
      "'tl_check_logs_202001'");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(toInt64(*left), 0);
}

TEST_F(WorkerE2E, StartLineAndStopWithChecksUnderWay) {
  int64_t user = addUser("stop", false);
  // Two lanes need three rounds for six delayed answers. The stop comes as soon as the first two
  // requests have arrived, so some monitors must remain unchecked.
  for (int i = 0; i < 6; ++i) addMonitor(user, target.url("/delay/400"), nowUnix() - 10, 3600);
  testing::internal::CaptureStderr();
  start({{"worker_enabled", true}, {"batch_size", 50}, {"max_concurrent_probes", 2}});
  std::string log;
  ASSERT_TRUE(target.waitForHits("/delay/400", 2, 60s));
  EXPECT_TRUE(worker->Stop(10s));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[worker] monitor worker started (tick=1s, batch=50, concurrent=2)"), std::string::npos) << log;
  // The checks under way finished and were stored; no new one started after the stop.
  int64_t checked = checkedCount();
  // The rows in the database and the worker's own counter must agree, so a check that finished
  // during the stop was not lost on the way to storage.
  EXPECT_EQ(checked, worker->stats().checks);
  EXPECT_LT(checked, 6);
  EXPECT_EQ(monitor::inFlightProbeCount(), 0u);
}

// An interval longer than the check-time columns can add to now: after its one check the monitor
// waits until the columns' last second instead of staying due (and checked) on every tick.
TEST_F(WorkerE2E, IntervalPastTheLastStorableCheckTimeChecksOnce) {
  int64_t user = addUser("far", false);
  const int64_t now = nowUnix();
  // The second value is the smallest that goes past the limit: now + (2147483647 - now + 1) is
  // 2147483648, one more than a signed 32-bit column holds. The first overshoots by far.
  const int64_t intervals[] = {2147483647, 2147483647 - now + 1};
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(intervals); ++i)
    ids.push_back(addMonitor(user, target.url("/far" + std::to_string(i)), now - 5, intervals[i]));
  start({{"worker_enabled", true}});
  ASSERT_TRUE(untilTick([&] { return checkedCount() == 2; })) << target.hits("/far0") << " " << target.hits("/far1");
  // A monitor that was still due would be checked again in these ticks and show a second hit.
  waitTicks(2);
  for (size_t i = 0; i < std::size(intervals); ++i) {
    EXPECT_EQ(target.hits("/far" + std::to_string(i)), 1) << intervals[i];
    EXPECT_EQ(toInt64(nodeRow(ids[i]), "next_check_at"), 2147483647) << intervals[i];
    EXPECT_EQ(toInt64(monitorRow(ids[i]), "next_check_at"), 2147483647) << intervals[i];
  }
}

// What the monitor row says reaches the site as written, through the worker's due row.
TEST_F(WorkerE2E, MonitorRowsReachTheTargetAsWritten) {
  int64_t user = addUser("rows", false);
  struct Case {
    const char* name;
    const char* path;
    const char* set;  // SQL assignments for the row
    // Hits are counted per path, so each case needs a path of its own. The timed-out case expects
    // two, because its single check sends the request twice before the monitor counts as down; no
    // answer arrives, so its status is 0.
    int64_t wantHits;
    int64_t wantState;
    int64_t wantStatus;
  };
  const Case cases[] = {
      {"HEAD", "/ok", "method = 'HEAD'", 1, 1, 200},
      {"custom header", "/", "custom_headers = '{\"X-Probe\":\"v1\",\"Host\":\"evil.example\"}'", 1, 1, 200},
      {"301 expected, not followed", "/status/301", "expected_status = 301, follow_redirects = 0", 1, 1, 301},
      {"2 s time-out", "/delay/5000", "timeout_sec = 2", 2, 2, 0},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(addMonitor(user, target.url(c.path), nowUnix() - 10, 3600));
    // The assignment text comes from the table above and is joined into the statement, as column
    // names cannot be bound; the id is bound.
    ASSERT_TRUE(db().UpdatePrepared(std::string("UPDATE tl_monitors SET ") + c.set + " WHERE id = ?", {ids.back()}))
        << c.name;
  }
  start({{"worker_enabled", true}, {"user_agent", "RowProbe/9"}});
  ASSERT_TRUE(untilTick([&] { return checkedCount() >= 4; }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(target.hits(c.path), c.wantHits);
    auto req = target.lastRequest(c.path);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header("user-agent"), "RowProbe/9");
    Row node = nodeRow(ids[i]);
    EXPECT_EQ(toInt64(node, "current_state"), c.wantState);
    EXPECT_EQ(toInt64(node, "last_status_code"), c.wantStatus);
  }
  EXPECT_EQ(target.lastRequest("/ok")->method, "HEAD");
  EXPECT_EQ(target.lastRequest("/")->method, "GET");
  EXPECT_EQ(target.lastRequest("/")->header("x-probe"), "v1");
  // The row also sets a Host header. The target must still see its own address, so that entry is
  // dropped while X-Probe goes through.
  EXPECT_EQ(target.lastRequest("/")->header("host"), "127.0.0.1:" + std::to_string(target.port()));
}

TEST_F(WorkerE2E, SwitchingTheWorkerOffAndOnTakesEffectAtTheNextTick) {
  int64_t user = addUser("toggle", false);
  addMonitor(user, target.url("/ok"), nowUnix() - 10, 1);
  nlohmann::json on = {{"worker_enabled", true}};
  start(on);
  ASSERT_TRUE(untilTick([&] { return target.hits("/ok") >= 1; }));

  // The running worker is not restarted, only the settings change. The tick length has to be
  // repeated, because start() adds it only to the settings it was given.
  configure({.mail = true, .dingtalk = true, .monitor = {{"worker_enabled", false}, {"scheduler_tick_sec", 1}}});
  waitTicks(1);  // a batch under way when the switch flipped may still end
  // The baseline is taken after the extra tick. The monitor is due every second, so three more
  // ticks without a hit show that the switch works.
  const int64_t hits = target.hits("/ok");
  waitTicks(3);
  EXPECT_EQ(target.hits("/ok"), hits);

  configure({.mail = true, .dingtalk = true, .monitor = {{"worker_enabled", true}, {"scheduler_tick_sec", 1}}});
  EXPECT_TRUE(untilTick([&] { return target.hits("/ok") > hits; }, 5));
}

// Reads the first base64 word of the Subject header, and only that one. A mail without such a
// header gives an empty string.
std::string decodeSubject(const std::string& data) {
  auto p = data.find("Subject: =?UTF-8?B?");
  if (p == std::string::npos) return "";
  // 19 is the length of the marker searched for: 9 characters for "Subject: " and 10 for
  // "=?UTF-8?B?".
  p += 19;
  auto e = data.find("?=", p);
  std::string b64 = data.substr(p, e - p);
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits starts at -8, so a byte comes out once eight bits have gathered. Four characters take it
  // through -2, 4, 2 and 0, and the last three of these steps each emit one byte. The padding sign
  // is not in the alphabet and ends the loop.
  int val = 0, bits = -8;
  for (char c : b64) {
    auto i = chars.find(c);
    if (i == std::string::npos) break;
    val = (val << 6) + static_cast<int>(i);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace
