/*
 * Gives each test its own database and local notification endpoints, then points the process-wide
 * database, DingTalk transport and configuration at them. SetUp does this before the test body,
 * and a test may call configure again to change settings. The add helpers insert rows in
 * dependency order: a user first, then that user's channel or monitors. The row helpers query the
 * database afresh on each call, so a test calls them again after the engine has run. TearDown
 * drains notifications before it takes the shared hooks away.
 */
#pragma once
// A site for engine tests: a database with the base schema, a loaded configuration, an SMTP sink
// and a DingTalk robot stand-in, plus helpers for users, monitors, due rows and alert events.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "monitor/check_log_tables.h"
#include "notify/dingtalk.h"
#include "notify/dingtalk_aggregate.h"
#include "notify/dingtalk_client.h"
#include "notify/mail_sender_pool.h"
#include "notify/notify_channels.h"
#include "support/dingtalk_standin.h"
#include "support/smtp_sink.h"
#include "support/temp_dir.h"
#include "support/test_config.h"
#include "support/test_db.h"

namespace enginetest {

using platform::db::Row;
using platform::db::Rows;
using platform::db::toInt64;
using platform::db::toString;

inline int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The defaults turn both channels on, and configure builds the whole configuration from one
// instance. Setting only mail to false therefore leaves DingTalk enabled.
struct SiteOptions {
  bool mail = true;
  bool dingtalk = true;
  nlohmann::json monitor = nlohmann::json::object();
};

class EngineSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip here, when tdb is null, so TearDown must not
    // use db().
    if (!testsupport::testDBServerOptions()) GTEST_SKIP() << testsupport::kNoTestDB;
    auto made = testsupport::TestDatabase::create(true);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    tdb = std::move(*made);
    core::setProcessDB(tdb->shared());
    // The database is new for each test, so table knowledge kept by the process from an earlier
    // one must not carry over.
    monitor::resetKnownCheckLogTables();
    notify::SetDingTalkTransportForTest(notify::DingTalkTransportOptions{{robot.resolveEntry()}, robot.caFile()});
    configure(SiteOptions{});
  }

  void TearDown() override {
    // Pending mail and DingTalk alerts are finished first, while the transport override and
    // process database are still in place. The DingTalk flush gets a deadline ten seconds ahead.
    notify::mailSenders().WaitIdle();
    notify::FlushPendingDingTalkAlerts(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    notify::SetDingTalkTransportForTest(std::nullopt);
    core::setProcessDB(nullptr);
  }

  platform::db::Database& db() { return tdb->db(); }

  void configure(const SiteOptions& o) {
    nlohmann::json cfg = {
        {"app", {{"name", "Ops"}, {"item_url_secret", "engine-test-secret"}}},
        {"admin", {{"site_url", "https://mon.example.test/"}}},
        {"mail",
         {{"enable", o.mail}, {"smtp_host", "127.0.0.1"}, {"smtp_port", sink.port()}, {"from_email", "alerts@x.test"}}},
        {"dingtalk", {{"enabled", o.dingtalk}, {"webhook_host_allowlist", {robot.hostName()}}, {"timeout_sec", 5}}},
        {"monitor", o.monitor}};
    testsupport::loadTestConfig(dir.path().string(), cfg);
    // Keeps a copy, so cfg() changes only when configure runs again; a reference obtained earlier
    // then shows the new values.
    cfg_ = *core::GetConfig();
  }
  const core::Config& cfg() const { return cfg_; }

  int64_t addUser(const std::string& name, bool alertEnabled = true, bool notifyRecovery = true) {
    auto id = db().InsertPrepared(
        "INSERT INTO tl_users (username, email, password, role, status, alert_enabled, notify_on_recovery, created_at) "
        "VALUES (?, ?, 'x', 2, 1, ?, ?, ?)",
        {name, name + "@example.test", alertEnabled ? 1 : 0, notifyRecovery ? 1 : 0, nowUnix()});
    // EXPECT is used because ASSERT macros can't be used in a function that returns a value. A
    // failed insert marks the test as failed and yields 0.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
    return id ? *id : 0;
  }

  void addDingTalk(int64_t userID) {
    auto r = notify::SaveUserNotifyChannel(&db(), userID, "dingtalk", true,
                                           notify::BuildDingTalkChannelConfigMap(robot.webhook("tok"), ""), 0);
    EXPECT_TRUE(r.has_value());
  }

  // A monitor with its assignment to the local node, due at nextCheck.
  int64_t addMonitor(int64_t userID, const std::string& url, int64_t nextCheck, int64_t intervalSec = 300,
                     int timeoutSec = 5) {
    // The name comes from the owner, not the monitor: two monitors of user 7 are both "site-7", so
    // tell them apart by id.
    auto id = db().InsertPrepared(
        "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
        "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
        "VALUES (?, ?, ?, 'GET', ?, ?, 200, 1, 'local', 'default', 1, ?, ?, ?)",
        {userID, "site-" + std::to_string(userID), url, intervalSec, timeoutSec, nextCheck, nowUnix(), nowUnix()});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
    // The same nextCheck goes into the monitor and its assignment. Passing nowUnix() - 60 makes
    // both a minute overdue.
    auto a = db().InsertPrepared(
        "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, created_at, "
        "updated_at) VALUES (?, 'local', 'default', ?, ?, ?)",
        {*id, nextCheck, nowUnix(), nowUnix()});
    EXPECT_TRUE(a.has_value());
    return *id;
  }

  // The row the worker reads for the monitor, with the owner's DingTalk channel merged in.
  Row dueRow(int64_t monitorID) {
    // m.* already carries a next_check_at, so the assignment's value needs its own alias.
    auto rows = db().GetAllPrepared(
        "SELECT m.*, u.email, u.alert_email, u.alert_enabled, u.notify_on_recovery, "
        "pn.next_check_at AS node_next_check_at FROM tl_monitor_probe_nodes pn "
        "JOIN tl_monitors m ON m.id = pn.monitor_id JOIN tl_users u ON u.id = m.user_id "
        "WHERE m.id = ? AND pn.probe_node_id = 'local'",
        {monitorID});
    EXPECT_TRUE(rows && rows->size() == 1);
    // Merging edits the rows in place, so call addDingTalk before dueRow if the channel should
    // appear.
    notify::MergeNotifyChannelsIntoUserRows(&db(), *rows);
    return rows->at(0);
  }

  Rows events(int64_t monitorID) {
    auto rows = db().GetAllPrepared(
        "SELECT event_type, probe_node_id, user_id, status_code, mail_to, mail_sent, mail_error, channel, "
        "channel_target, channel_sent, created_at FROM tl_alert_events WHERE monitor_id = ? ORDER BY id",
        {monitorID});
    // No events gives an empty list without failing; a query error gives one too, but fails the
    // test.
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : Rows{};
  }

  Row nodeRow(int64_t monitorID) {
    auto r = db().GetRowPrepared("SELECT * FROM tl_monitor_probe_nodes WHERE monitor_id = ? AND probe_node_id = 'local'",
                                 {monitorID});
    EXPECT_TRUE(r && *r);
    // The outer check covers the query and the inner one a missing row; either way the test fails
    // and gets an empty Row.
    return r && *r ? **r : Row{};
  }

  Row monitorRow(int64_t monitorID) {
    auto r = db().GetRowPrepared("SELECT * FROM tl_monitors WHERE id = ?", {monitorID});
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Row{};
  }

  testsupport::TempDir dir;
  testsupport::SmtpSink sink;
  testsupport::DingTalkStandIn robot;
  std::unique_ptr<testsupport::TestDatabase> tdb;
  core::Config cfg_;
};

}  // namespace enginetest
