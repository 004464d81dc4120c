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

std::string decodeSubject(const std::string& data);

class WorkerE2E : public EngineSite {
 protected:
  void SetUp() override {
    EngineSite::SetUp();
    if (IsSkipped()) return;
    monitor::ProbeAddressAllowance allow;
    allow.loopback = true;
    monitor::SetProbeAddressAllowanceForTesting(allow);
  }
  void TearDown() override {
    if (worker) worker->Stop();
    monitor::SetProbeAddressAllowanceForTesting(std::nullopt);
    EngineSite::TearDown();
  }
  void start(nlohmann::json monitorSettings, monitor::WorkerOptions opts = {}) {
    monitorSettings["scheduler_tick_sec"] = 1;
    configure({.mail = true, .dingtalk = true, .monitor = monitorSettings});
    worker = std::make_unique<monitor::Worker>(opts);
    worker->Start(nullptr);
  }
  int64_t checkedCount() {
    auto n = db().GetOnePrepared("SELECT COUNT(*) FROM tl_monitor_probe_nodes WHERE last_checked_at > 0");
    return n ? toInt64(*n) : -1;
  }

  testsupport::TestTarget target;
  std::unique_ptr<monitor::Worker> worker;
};

TEST_F(WorkerE2E, DownRemindersUpToTheMaximumThenRecoveryOnEveryChannel) {
  int64_t user = addUser("ops");
  addDingTalk(user);
  target.setStatus("/svc", 503);
  int64_t id = addMonitor(user, target.url("/svc"), nowUnix() - 5, /*interval=*/1, /*timeout=*/2);

  start({{"worker_enabled", true}, {"alert_reminder_intervals_sec", {1, 2}}, {"alert_max_down_mails", 3}});
  // The down alert, then reminders at least 1 s and 2 s after the alert before each.
  // Each alert's steps end with the DingTalk row marked sent and the node's counter set.
  auto settled = [&](size_t n) {
    Rows ev = events(id);
    return ev.size() >= n && toInt64(ev.back(), "channel_sent") == 1;
  };
  ASSERT_TRUE(waitFor([&] { return settled(6) && toInt64(nodeRow(id), "down_alert_count") == 3; }, 20s))
      << events(id).size();
  Rows ev = events(id);
  std::vector<std::string> types;
  std::vector<int64_t> mailTimes;
  for (const auto& e : ev) {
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
  ASSERT_TRUE(waitFor([&] { return toInt64(nodeRow(id), "consecutive_failures") >= failures + 2; }, 10s));
  EXPECT_EQ(events(id).size(), 6u);

  target.setStatus("/svc", 200);
  ASSERT_TRUE(waitFor([&] { return settled(8); }, 10s));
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
  ASSERT_TRUE(waitFor([&] { return sink.messages().size() == 4; }, 10s)) << sink.messages().size();
  // Mails go out from parallel senders: compare them in any order.
  std::string subjects;
  for (const auto& msg : sink.messages()) subjects += decodeSubject(msg.data) + "\n";
  for (const char* want : {"第2次提醒", "第3次提醒", "监控已恢复"}) {
    EXPECT_NE(subjects.find(want), std::string::npos) << want << " in " << subjects;
  }
  EXPECT_TRUE(robot.waitForRequests(4, 10s));
  worker->Stop();
  EXPECT_EQ(robot.requests().size(), 4u);
}

TEST_F(WorkerE2E, TwoHundredFiftyDueMonitorsTakeThreeTicksLongestOverdueFirst) {
  int64_t user = addUser("bulk", /*alertEnabled=*/false);
  const int64_t now = nowUnix();
  std::vector<int64_t> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(addMonitor(user, target.url("/ok"), now - 1000 + i, 3600));

  std::mutex mu;
  std::vector<std::vector<int64_t>> batches;
  monitor::WorkerOptions opts;
  opts.onBatch = [&](const std::vector<int64_t>& b) {
    std::lock_guard lock(mu);
    batches.push_back(b);
  };
  start({{"worker_enabled", true}, {"batch_size", 100}, {"max_concurrent_probes", 20}}, opts);
  ASSERT_TRUE(waitFor([&] { return worker->stats().checks >= 250; }, 30s)) << worker->stats().checks;
  EXPECT_EQ(checkedCount(), 250);
  // Nothing is due any more: later ticks check nothing.
  std::this_thread::sleep_for(1200ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::vector<int64_t>(ids.begin(), ids.begin() + 100));
  EXPECT_EQ(batches[1], std::vector<int64_t>(ids.begin() + 100, ids.begin() + 200));
  EXPECT_EQ(batches[2], std::vector<int64_t>(ids.begin() + 200, ids.end()));
  EXPECT_EQ(target.hits("/ok"), 250);
}

TEST_F(WorkerE2E, LegacyMonitorIsCheckedWithinTwoTicksWhileTwoHundredAreDueEveryTick) {
  int64_t user = addUser("busy", /*alertEnabled=*/false);
  const int64_t now = nowUnix();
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
  for (size_t i = 0; i < 2; ++i)
    seen = seen || std::find(batches[i].begin(), batches[i].end(), *legacy) != batches[i].end();
  EXPECT_TRUE(seen);
}

TEST_F(WorkerE2E, TheTargetNeverSeesMoreThanMaxConcurrentProbes) {
  int64_t user = addUser("slow", false);
  for (int i = 0; i < 24; ++i) addMonitor(user, target.url("/delay/150"), nowUnix() - 10, 3600);
  start({{"worker_enabled", true}, {"batch_size", 100}, {"max_concurrent_probes", 4}});
  ASSERT_TRUE(waitFor([&] { return worker->stats().checks >= 24; }, 30s));
  EXPECT_EQ(target.peakConcurrency(), 4);
  EXPECT_EQ(worker->stats().batches, 1);
}

TEST_F(WorkerE2E, SwitchedOffChecksNothingButRetentionStillPurges) {
  int64_t user = addUser("idle");
  for (int i = 0; i < 5; ++i) addMonitor(user, target.url("/ok"), nowUnix() - 10, 60);
  ASSERT_TRUE(db().UpdatePrepared(
      "CREATE TABLE tl_check_logs_202001 (id BIGINT AUTO_INCREMENT PRIMARY KEY, monitor_id BIGINT NOT NULL, "
      "checked_at INT NOT NULL DEFAULT 0)"));
  monitor::resetKnownCheckLogTables();

  testing::internal::CaptureStderr();
  monitor::WorkerOptions opts;
  opts.retentionPeriod = 500ms;
  start({{"worker_enabled", false}}, opts);
  std::this_thread::sleep_for(2500ms);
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
  for (int i = 0; i < 6; ++i) addMonitor(user, target.url("/delay/400"), nowUnix() - 10, 3600);
  testing::internal::CaptureStderr();
  start({{"worker_enabled", true}, {"batch_size", 50}, {"max_concurrent_probes", 2}});
  std::string log;
  ASSERT_TRUE(waitFor([&] { return target.hits() >= 2; }, 5s));
  EXPECT_TRUE(worker->Stop(10s));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[worker] monitor worker started (tick=1s, batch=50, concurrent=2)"), std::string::npos) << log;
  // The checks under way finished and were stored; no new one started after the stop.
  int64_t checked = checkedCount();
  EXPECT_EQ(checked, worker->stats().checks);
  EXPECT_LT(checked, 6);
  EXPECT_EQ(monitor::inFlightProbeCount(), 0u);
}

std::string decodeSubject(const std::string& data) {
  auto p = data.find("Subject: =?UTF-8?B?");
  if (p == std::string::npos) return "";
  p += 19;
  auto e = data.find("?=", p);
  std::string b64 = data.substr(p, e - p);
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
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
