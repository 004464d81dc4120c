// The engine inside the real binary: a first down alert held for aggregation still reaches the
// robot when the server is told to stop.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "notify/notify_channels.h"
#include "support/dingtalk_standin.h"
#include "support/installed_site.h"
#include "support/test_target.h"

using namespace std::chrono_literals;

TEST(EngineE2E, SigtermSendsTheHeldFirstAlert) {
  testsupport::TestTarget target;
  target.setStatus("/down", 500);
  testsupport::DingTalkStandIn robot({.hostName = "localhost", .secret = "", .tls = false});
  // The binary inherits it: the monitored site is the local target.
  setenv("TILVAR_PROBE_ALLOW_LOOPBACK", "1", 1);
  TILVAR_INSTALLED_SITE(site, R"({
    "monitor": {"worker_enabled": true, "scheduler_tick_sec": 1},
    "dingtalk": {"enabled": true, "allow_insecure_webhook": true, "webhook_host_allowlist": ["localhost"],
                 "aggregate_window_sec": 3600, "timeout_sec": 5}})");
  auto owner = site->addUser("ops", 2);
  auto& db = site->database->db();
  ASSERT_TRUE(notify::SaveUserNotifyChannel(&db, owner.id, "dingtalk", true,
                                            notify::BuildDingTalkChannelConfigMap(robot.webhook("tok"), ""), 0));
  const int64_t now = std::time(nullptr);
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, next_check_at, created_at, updated_at) "
      "VALUES (?, 'Shop', ?, 'GET', 3600, 5, 200, 1, 'local', 'default', 1, ?, ?, ?)",
      {owner.id, target.url("/down"), now - 10, now, now});
  ASSERT_TRUE(id);
  ASSERT_TRUE(db.InsertPrepared(
      "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, created_at, "
      "updated_at) VALUES (?, 'local', 'default', ?, ?, ?)",
      {*id, now - 10, now, now}));

  ASSERT_TRUE(site->server.start()) << site->server.log();
  ASSERT_TRUE(target.waitForHits("/down", 1, 60s)) << site->server.log();
  // The window is an hour: nothing has gone out. The stop waits for the check under way, whose
  // first alert joins the bucket, and then sends what the buckets hold.
  EXPECT_TRUE(robot.requests().empty());
  site->server.stop();
  ASSERT_TRUE(robot.waitForRequests(1, 30s)) << site->server.log();
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_NE(body["markdown"]["title"].get<std::string>().find("监控异常"), std::string::npos) << reqs[0].body;
  EXPECT_NE(body["markdown"]["text"].get<std::string>().find("**Shop**"), std::string::npos) << reqs[0].body;
  unsetenv("TILVAR_PROBE_ALLOW_LOOPBACK");
}
