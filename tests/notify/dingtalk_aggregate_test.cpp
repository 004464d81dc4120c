// Gathering of first down alerts, against the robot stand-in.
#include "notify/dingtalk_aggregate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "notify/dingtalk.h"
#include "notify/dingtalk_env.h"
#include "platform/thread/thread_start.h"
#include "support/dingtalk_standin.h"

using namespace notify;
using namespace std::chrono_literals;
using dingtalk_testing::fixTime;
using testsupport::DingTalkStandIn;

namespace {

// Checks how first down alerts are held per user and webhook and leave as one merged message, and
// what lets a bucket out: its timer, a reminder of a held monitor, a flush by key or the flush
// before shutdown. Most tests set up env, publish it with setEnv, raise alerts through down and
// read what the robot recorded. Sending runs in the background, so they wait for idle before
// reading requests. The idle wait does not cover alerts still held in a bucket, so PendingBuckets
// is checked apart from it.
constexpr const char* kSecret = "SECaggregate";

DingTalkStandIn::Options robotOptions(std::string secret) {
  DingTalkStandIn::Options o;
  o.secret = std::move(secret);
  return o;
}

class DingTalkAggregateTest : public ::testing::Test {
 protected:
  // The robot checks signatures with the same secret that down uses by default, so signatureOK
  // fails if a message is signed with another one.
  DingTalkAggregateTest() : robot(robotOptions(kSecret)) {}
  void SetUp() override {
    env = dingtalk_testing::enabledEnv(robot.hostName());
    // One second keeps the timer test short. Tests that count held buckets raise it to 3600, so
    // the timer cannot empty a bucket while they look at it.
    env.dingtalk.aggregate_window_sec = 1;
    dingtalk_testing::useEnv(env);
    SetDingTalkTransportForTest(DingTalkTransportOptions{{robot.resolveEntry()}, robot.caFile()});
  }
  void TearDown() override {
    // A send still in flight needs the test transport and settings, so it must end before both are
    // put back.
    WaitDingTalkIdle(std::chrono::steady_clock::now() + 10s);
    SetDingTalkTransportForTest(std::nullopt);
    SetDingTalkEnvForTest({});
  }
  // useEnv stores a copy, so a change to env has no effect until this is called.
  void setEnv() { dingtalk_testing::useEnv(env); }
  // Odd monitors carry a region and even ones an empty one: monitor 3 is "site3" in Tokyo, monitor
  // 4 is "site4" with none. The id also ends the detail link.
  void down(int64_t user, const std::string& webhook, int64_t monitor, const std::string& secret = kSecret) {
    NotifyMonitorDownDingTalk(user, webhook, secret, "site" + std::to_string(monitor),
                              "https://s" + std::to_string(monitor) + ".example/", monitor % 2 ? "Tokyo" : "", 200,
                              503, "timeout", "https://status.example.com/share/monitor?t=" + std::to_string(monitor),
                              monitor);
  }
  static nlohmann::json body(const testsupport::DingTalkRequest& r) { return nlohmann::json::parse(r.body); }

  DingTalkStandIn robot;
  DingTalkEnv env;
};

TEST_F(DingTalkAggregateTest, TenAlertsBecomeOneMessageAndAReminderNeverOvertakesItsFirstAlert) {
  // A window that never ends within the test: only a reminder of a held monitor lets the bucket out.
  env.dingtalk.aggregate_window_sec = 3600;
  setEnv();
  const std::string hook = robot.webhook("tok");
  for (int i = 1; i <= 10; ++i) down(5, hook, i);
  auto remind = [&](int64_t monitor) {
    NotifyMonitorDownReminderDingTalk(5, hook, kSecret, "site" + std::to_string(monitor), "https://s.example/", "",
                                      200, 503, "timeout", "https://d", monitor, 2);
  };
  // A reminder of a monitor the bucket does not hold is not held back by it...
  remind(42);
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(robot.requests().size(), 1u);
  EXPECT_EQ(body(robot.requests()[0])["markdown"]["title"], "Tilvar · 监控仍异常");
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 1u);
  // ...one of a held monitor sends the held alerts first, then itself.
  remind(3);
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 0u);
  auto reqs = robot.requests();
  // The first reminder, the merged message and the second reminder. Index 1 before index 2 is the
  // order under test.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(body(reqs[2])["markdown"]["title"], "Tilvar · 监控仍异常");
  EXPECT_NE(body(reqs[2])["markdown"]["text"].get<std::string>().find("**site3**"), std::string::npos);
  EXPECT_TRUE(reqs[1].signatureOK);
  auto b = body(reqs[1]);
  EXPECT_EQ(b["markdown"]["title"], "Tilvar · 10 个监控异常");
  std::string text = b["markdown"]["text"];
  // rfind from position 0 matches at the start of the text alone, so this is a prefix check. The
  // heading counts all ten sites, though fewer are listed below it.
  EXPECT_EQ(text.rfind("#### 🔴 监控异常（10 个站点）\n\n> 3600 秒内检测到 **10** 个站点探测失败，已合并为一条告警（避免钉钉限流）。\n\n---\n\n**1. site1 · Tokyo**\n\n", 0), 0u) << text;
  for (int i = 1; i <= 8; ++i)
    EXPECT_NE(text.find(fmt::format("**{}. site{}", i, i)), std::string::npos) << i;
  EXPECT_EQ(text.find("site9"), std::string::npos);
  // Eight items are listed, so the closing line counts 10 - 8 = 2 more. Monitor 8 is even and
  // shows no region after its name.
  EXPECT_NE(text.find("**8. site8**\n\n**URL**：https://s8.example/\n\n**期望 / 实际**：200 / 503\n\n"
                      "**错误类型**：timeout\n\n[查看详情](https://status.example.com/share/monitor?t=8)\n\n"
                      "\n… 另有 2 个监控项异常，请进入控制台查看\n\n**时间**："),
            std::string::npos)
      << text;
  EXPECT_FALSE(b["at"]["isAtAll"].get<bool>());
}

TEST_F(DingTalkAggregateTest, AggregatedTextExactly) {
  env.appName = "Acme";
  setEnv();
  // The first item's region is a single blank and must be left out like an empty one. The second
  // has no detail link, so its link row is dropped.
  std::vector<dingTalkAggItem> items = {
      {1, "A", "https://a/", " ", 200, 0, "dns_error", "https://d/1"},
      {2, "B", "https://b/", "Paris", 200, 404, "unexpected_status", ""},
  };
  auto m = buildAggregatedDownDingTalkMarkdown(items);
  EXPECT_EQ(m.title, "Acme · 2 个监控异常");
  EXPECT_EQ(fixTime(m.text),
            "#### 🔴 监控异常（2 个站点）\n\n> 1 秒内检测到 **2** 个站点探测失败，已合并为一条告警（避免钉钉限流）。"
            "\n\n---\n\n**1. A**\n\n**URL**：https://a/\n\n**期望 / 实际**：200 / 0\n\n**错误类型**：dns_error\n\n"
            "[查看详情](https://d/1)\n\n---\n\n**2. B · Paris**\n\n**URL**：https://b/\n\n**期望 / 实际**：200 / 404\n\n"
            "**错误类型**：unexpected_status\n\n**时间**：T\n\n---\n\n[Acme](https://status.example.com/)");
  EXPECT_EQ(m.actionURL, "https://status.example.com/user/monitors");
  EXPECT_EQ(m.actionBtn, "查看全部监控");
}

TEST_F(DingTalkAggregateTest, ASingleAlertGoesOutAsTheOrdinaryDownMessage) {
  // Switched on to show that a bucket with one alert keeps the mention of everyone along with the
  // ordinary title and detail link.
  env.dingtalk.at_all_on_down = true;
  setEnv();
  down(5, robot.webhook("tok"), 4);
  // The window's own timer lets this one out.
  ASSERT_TRUE(robot.waitForRequests(1, 60s));
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 5s));
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto b = body(reqs[0]);
  EXPECT_EQ(b["markdown"]["title"], "Tilvar · 监控异常");
  EXPECT_TRUE(b["at"]["isAtAll"].get<bool>());
  EXPECT_NE(b["markdown"]["text"].get<std::string>().find("[查看详情](https://status.example.com/share/monitor?t=4)"),
            std::string::npos);
}

TEST_F(DingTalkAggregateTest, WindowZeroSendsEachAlertAtOnce) {
  env.dingtalk.aggregate_window_sec = 0;
  setEnv();
  for (int i = 1; i <= 3; ++i) down(5, robot.webhook("tok"), i);
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 0u);  // nothing held: each went to dispatch
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 5s));
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(body(r)["markdown"]["title"], "Tilvar · 监控异常");
}

TEST_F(DingTalkAggregateTest, BucketsByUserAndTrimmedWebhook) {
  env.dingtalk.aggregate_window_sec = 3600;  // the buckets go out when flushed below
  setEnv();
  const std::string hookA = robot.webhook("a"), hookB = robot.webhook("b");
  down(5, hookA, 1);
  down(5, "  " + hookA + " ", 2, "SECsomething-else");  // joins; the first secret signs
  down(5, hookB, 3);
  down(6, hookA, 4);
  down(6, hookA, 5);
  // Five alerts make three buckets: user 5 with hook a holds 1 and 2, user 5 with hook b holds 3,
  // user 6 with hook a holds 4 and 5.
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 3u);
  for (auto [user, hook] : {std::pair{5, hookA}, std::pair{5, hookB}, std::pair{6, hookA}})
    flushDingTalkAggregateBucket(dingTalkAggregateBucketKey(user, hook));
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 5s));
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::map<std::string, std::string> titles;  // token + first monitor -> title
  for (const auto& r : reqs) {
    // The bucket joined with a different secret passes too, since its first alert brought the
    // secret the robot knows.
    EXPECT_TRUE(r.signatureOK);
    std::string text = body(r)["markdown"]["text"];
    // The arrival order of the buckets is not relied on. Each message is named by its token and a
    // site in it: token a with site1 gives "a1".
    std::string who = r.param("access_token") + (text.find("site1") != std::string::npos   ? "1"
                                                 : text.find("site4") != std::string::npos ? "4"
                                                                                           : "3");
    titles[who] = body(r)["markdown"]["title"];
  }
  EXPECT_EQ(titles["a1"], "Tilvar · 2 个监控异常");
  EXPECT_EQ(titles["a4"], "Tilvar · 2 个监控异常");
  EXPECT_EQ(titles["b3"], "Tilvar · 监控异常");
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 0u);
}

TEST_F(DingTalkAggregateTest, ActionCardFormUsesOneButtonToTheMonitorList) {
  env.dingtalk.message_format = "actionCard";
  env.dingtalk.at_all_on_down = true;
  env.dingtalk.aggregate_window_sec = 3600;
  setEnv();
  down(5, robot.webhook("tok"), 1);
  down(5, robot.webhook("tok"), 2);
  flushDingTalkAggregateBucket(dingTalkAggregateBucketKey(5, robot.webhook("tok")));
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(robot.requests().size(), 1u);
  auto b = body(robot.requests().at(0));
  EXPECT_EQ(b["msgtype"], "actionCard");
  EXPECT_EQ(b["actionCard"]["singleTitle"], "查看全部监控");
  EXPECT_EQ(b["actionCard"]["singleURL"], "https://status.example.com/user/monitors");
  // Both alerts have detail links, but the card has a single button, so the links are left out of
  // its text.
  EXPECT_EQ(b["actionCard"]["text"].get<std::string>().find("[查看详情]"), std::string::npos);
  // A card carries no mention even with at_all_on_down set.
  EXPECT_FALSE(b.contains("at"));
}

TEST_F(DingTalkAggregateTest, FlushPendingSendsWhatIsHeldBeforeShutdown) {
  env.dingtalk.aggregate_window_sec = 3600;
  setEnv();
  down(5, robot.webhook("tok"), 1);
  down(5, robot.webhook("tok"), 2);
  down(8, robot.webhook("other"), 3);
  // True means the sends finished before the deadline, so the requests can be read without another
  // wait.
  EXPECT_TRUE(FlushPendingDingTalkAlerts(std::chrono::steady_clock::now() + 5s));
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::multiset<std::string> titles;
  for (const auto& r : reqs) titles.insert(body(r)["markdown"]["title"].get<std::string>());
  EXPECT_EQ(titles, (std::multiset<std::string>{"Tilvar · 2 个监控异常", "Tilvar · 监控异常"}));
  // Alerts after the flush are not held.
  down(5, robot.webhook("tok"), 4);
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(robot.requests().size(), 3u);
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 0u);
}

TEST_F(DingTalkAggregateTest, WithoutATimerThreadTheAlertGoesOutAtOnce) {
  env.dingtalk.aggregate_window_sec = 3600;
  setEnv();
  // A fresh aggregator has no timer thread yet, so the forced failure hits the start of its own
  // timer.
  DingTalkAggregator agg;
  platform::thread::FailNextStartsForTest(1);
  agg.Enqueue(5, robot.webhook("tok"), kSecret, "site1", "https://s1.example/", "", 200, 503, "timeout", "", 1);
  platform::thread::FailNextStartsForTest(0);
  EXPECT_EQ(agg.PendingBuckets(), 0u);
  ASSERT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(robot.requests().size(), 1u);
  EXPECT_EQ(body(robot.requests()[0])["markdown"]["title"], "Tilvar · 监控异常");
  // The next alert finds a timer again and is held.
  agg.Enqueue(5, robot.webhook("tok"), kSecret, "site2", "https://s2.example/", "", 200, 503, "timeout", "", 2);
  EXPECT_EQ(agg.PendingBuckets(), 1u);
}

}  // namespace
