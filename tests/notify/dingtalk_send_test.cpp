// Delivery against the robot stand-in over HTTPS on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "monitor/alert_samples.h"
#include "notify/dingtalk.h"
#include "notify/dingtalk_aggregate.h"
#include "notify/dingtalk_client.h"
#include "notify/dingtalk_env.h"
#include "support/dingtalk_standin.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using namespace notify;
using namespace std::chrono_literals;
using testsupport::DingTalkReply;
using testsupport::DingTalkStandIn;

namespace {

// Sends DingTalk messages over HTTPS to a robot on loopback and checks the request it gets, the
// error returned and what goes to stderr. script queues replies that are used up one per request,
// and after them the robot answers with success; requests keeps the whole history of a test.
// SendDingTalkMessage blocks and returns the outcome, while the NotifyMonitor calls deliver in the
// background, so a test waits for idle before it reads requests or the log. Changes to env count
// once setEnv has published a copy.
DingTalkReply reply(std::string body, int status = 200) {
  DingTalkReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

DingTalkStandIn::Options robotOptions(std::string host, std::string secret) {
  DingTalkStandIn::Options o;
  o.hostName = std::move(host);
  o.secret = std::move(secret);
  return o;
}

constexpr const char* kSecret = "SECstandin-secret";
// Long and distinctive, so a search for it in a log or error text finds nothing but a leak.
constexpr const char* kToken = "tok-5f1e2d3c4b5a69788796a5b4c3d2e1f0";

class DingTalkSendTest : public ::testing::Test {
 protected:
  DingTalkSendTest() : robot(robotOptions("robot.dingtalk.test", kSecret)) {}
  void SetUp() override {
    env = dingtalk_testing::enabledEnv(robot.hostName());
    dingtalk_testing::useEnv(env);
    SetDingTalkTransportForTest(DingTalkTransportOptions{{robot.resolveEntry()}, robot.caFile()});
  }
  void TearDown() override {
    WaitDingTalkIdle(std::chrono::steady_clock::now() + 10s);
    SetDingTalkTransportForTest(std::nullopt);
    SetDingTalkEnvForTest({});
  }
  void setEnv() { dingtalk_testing::useEnv(env); }
  bool waitIdle() { return WaitDingTalkIdle(std::chrono::steady_clock::now() + 10s); }

  DingTalkStandIn robot;
  DingTalkEnv env;
};

TEST_F(DingTalkSendTest, SignedMarkdownRequest) {
  auto sent = SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar · 监控异常", "body <b>", true,
                                  "https://d/x", "ignored");
  ASSERT_TRUE(sent) << sent.error().message;
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/robot/send");
  ASSERT_EQ(r.query.size(), 3u);
  EXPECT_EQ(r.query[0].first, "access_token");
  EXPECT_EQ(r.query[0].second, kToken);
  EXPECT_EQ(r.query[1].first, "sign");
  EXPECT_EQ(r.query[2].first, "timestamp");
  EXPECT_TRUE(r.signatureOK);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // The timestamp is in milliseconds and may be up to 10 seconds off the clock here, which leaves
  // room for a slow run.
  EXPECT_NEAR(static_cast<double>(std::stoll(r.param("timestamp"))), static_cast<double>(now), 10000.0);
  EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"msgtype":"markdown","markdown":{"title":"Tilvar · 监控异常","text":"body \u003cb\u003e"},)"
            R"("at":{"isAtAll":true}})");
}

TEST_F(DingTalkSendTest, ActionCardBodyAndUnsignedWebhook) {
  // The lower-case spelling selects the card too, while the sent msgtype keeps its capital C.
  env.dingtalk.message_format = "actioncard";
  setEnv();
  DingTalkStandIn plain(robotOptions("robot2.dingtalk.test", ""));
  env.dingtalk.webhook_host_allowlist = {plain.hostName()};
  // The first setEnv stored a copy with the old host, so the changed allowlist has to be published
  // before plain can be reached.
  setEnv();
  SetDingTalkTransportForTest(DingTalkTransportOptions{{plain.resolveEntry()}, plain.caFile()});

  ASSERT_TRUE(SendDingTalkMessage(plain.webhook(kToken), "", "Acme", "body\n", true, " https://d/x ", ""));
  // A blank secret counts as none, where "nope" in a later test is refused. A blank link leaves
  // the card without a button, even though a button text is given.
  ASSERT_TRUE(SendDingTalkMessage(plain.webhook(kToken), " ", "t 监控 Tilvar", "b", false, "  ", "btn"));
  auto reqs = plain.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rawQuery, std::string("access_token=") + kToken);
  EXPECT_FALSE(reqs[0].signed_);
  // Neither title nor text has 监控 or Tilvar, so a quoted line with both is added. The empty button
  // text becomes the default one, and the link keeps its blanks.
  EXPECT_EQ(reqs[0].body,
            R"({"msgtype":"actionCard","actionCard":{"title":"Acme","text":"body\n\n\u003e 监控 · Tilvar",)"
            R"("btnOrientation":"0","singleTitle":"查看详情","singleURL":" https://d/x "}})");
  EXPECT_EQ(reqs[1].body,
            R"({"msgtype":"actionCard","actionCard":{"title":"t 监控 Tilvar","text":"b","btnOrientation":"0"}})");
}

TEST_F(DingTalkSendTest, RateLimitErrcodeIsRetriedOnceAfterTheDelay) {
  const std::string limited = R"({"errcode":300004,"errmsg":"send too fast"})";
  // One reply for the first try and one for the retry: the second failure is returned and there is
  // no third request.
  robot.script({reply(limited), reply(limited)});
  auto sent = SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar 监控", "x", false, "", "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "dingtalk errcode=300004 errmsg=send too fast");
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].at - reqs[0].at, 200ms);
  EXPECT_TRUE(reqs[1].signatureOK);
  EXPECT_EQ(reqs[0].body, reqs[1].body);

  // The retry finds no scripted reply left and succeeds, which makes 2 + 2 = 4 requests in all.
  robot.script({reply(limited)});
  EXPECT_TRUE(SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar 监控", "x", false, "", ""));
  EXPECT_EQ(robot.requests().size(), 4u);

  // Another errcode is returned at once without a retry, so the count rises by one to 5.
  robot.script({reply(R"({"errcode":310000,"errmsg":"keywords not in content"})")});
  auto other = SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar 监控", "x", false, "", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "dingtalk errcode=310000 errmsg=keywords not in content");
  EXPECT_EQ(robot.requests().size(), 5u);
}

TEST_F(DingTalkSendTest, RepliesThatDoNotDecode) {
  DingTalkReply moved = reply("<html>moved</html>", 302);
  moved.contentType = "text/html";
  // Points back at the robot, so a redirect that was followed would show up as a second request.
  moved.headers = {{"Location", robot.webhook("elsewhere")}};
  // The 5000 letters push the closing quote and brace past the 4096 bytes that are read, so the
  // cut JSON fails to parse although its errcode is 0.
  robot.script({moved, reply(R"({"errcode":0,"errmsg":")" + std::string(5000, 'x') + "\"}"),
                reply(R"({"errcode":0,"errmsg":"ok"})", 500)});
  auto redirected = SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar 监控", "x", false, "", "");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message.rfind("dingtalk response parse: ", 0), 0u) << redirected.error().message;
  EXPECT_EQ(robot.requests().size(), 1u);  // the redirect is not followed

  auto oversized = SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar 监控", "x", false, "", "");
  ASSERT_FALSE(oversized);  // only the first 4096 bytes are read
  EXPECT_EQ(oversized.error().message.rfind("dingtalk response parse: ", 0), 0u);

  // The status does not matter, only the reply.
  EXPECT_TRUE(SendDingTalkMessage(robot.webhook(kToken), kSecret, "Tilvar 监控", "x", false, "", ""));
}

TEST_F(DingTalkSendTest, RefusalsBeforeAnyRequest) {
  auto badSecret = SendDingTalkMessage(robot.webhook(kToken), "nope", "t", "x", false, "", "");
  ASSERT_FALSE(badSecret);
  EXPECT_EQ(badSecret.error().message, "invalid dingtalk secret");
  auto badHook = SendDingTalkMessage("https://other.test/robot/send?access_token=x", "", "t", "x", false, "", "");
  ASSERT_FALSE(badHook);
  EXPECT_EQ(badHook.error().message, "invalid dingtalk webhook url");
  env.dingtalk.enabled = false;
  setEnv();
  auto off = SendDingTalkMessage(robot.webhook(kToken), kSecret, "t", "x", false, "", "");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "dingtalk alerts disabled");
  EXPECT_TRUE(robot.requests().empty());
}

// Failures are logged in debug mode only, and neither the log nor the error carries the query.
TEST_F(DingTalkSendTest, NoTokenInLogsOrErrors) {
  // Without debug nothing would be logged, and the search for the token would pass on an empty
  // text.
  env.debug = true;
  setEnv();
  robot.script({reply(R"({"errcode":400,"errmsg":"bad"})")});
  std::vector<std::string> errors;
  testing::internal::CaptureStderr();
  // A robot error, a signature the robot refuses, an untrusted certificate, a closed port, a time-out.
  NotifyMonitorRecoveryDingTalk(7, robot.webhook(kToken), kSecret, "Shop", "", "https://d", 5, 70);
  ASSERT_TRUE(waitIdle());
  // The scripted reply is used up, so this errcode comes from the robot's own signature check.
  NotifyMonitorRecoveryDingTalk(7, robot.webhook(kToken), "SECwrong", "Shop", "", "https://d", 5, 71);
  ASSERT_TRUE(waitIdle());
  SetDingTalkTransportForTest(DingTalkTransportOptions{{robot.resolveEntry()}, ""});
  errors.push_back(SendDingTalkMessage(robot.webhook(kToken), kSecret, "t", "x", false, "", "").error().message);
  testsupport::ClosedPort closed;
  const int closedPort = closed.port();
  std::string closedHook = "https://" + robot.hostName() + ":" + std::to_string(closedPort) +
                           "/robot/send?access_token=" + kToken;
  // The resolve entry names host and port, so it has to carry the same port as the hook.
  SetDingTalkTransportForTest(DingTalkTransportOptions{
      {robot.hostName() + ":" + std::to_string(closedPort) + ":127.0.0.1"}, robot.caFile()});
  NotifyMonitorDownReminderDingTalk(7, closedHook, kSecret, "Shop", "u", "", 200, 0, "timeout", "", 72, 2);
  ASSERT_TRUE(waitIdle());
  errors.push_back(SendDingTalkMessage(closedHook, kSecret, "t", "x", false, "", "").error().message);
  // A robot that answers long after timeout_sec.
  env.dingtalk.timeout_sec = 1;
  setEnv();
  SetDingTalkTransportForTest(DingTalkTransportOptions{{robot.resolveEntry()}, robot.caFile()});
  DingTalkReply slow;
  slow.delay = 60s;
  robot.script({slow});
  auto timedOut = SendDingTalkMessage(robot.webhook(kToken), kSecret, "t", "x", false, "", "");
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().message.find("timed out"), std::string::npos) << timedOut.error().message;
  errors.push_back(timedOut.error().message);
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("[dingtalk] recovery id=70 user=7: dingtalk errcode=400 errmsg=bad"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[dingtalk] recovery id=71 user=7: dingtalk errcode=310000"), std::string::npos) << log;
  EXPECT_NE(log.find("[dingtalk] down reminder id=72 user=7: Post \"https://" + robot.hostName()), std::string::npos)
      << log;
  for (const auto& e : errors) {
    // The prefix shows that host and port stay in the message, which keeps it useful, while the
    // query is cut off.
    EXPECT_EQ(e.rfind("Post \"https://" + robot.hostName() + ":", 0), 0u) << e;
    EXPECT_EQ(e.find(kToken), std::string::npos) << e;
    EXPECT_EQ(e.find("sign="), std::string::npos) << e;
  }
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find("sign="), std::string::npos) << log;
}

// At shutdown the held alerts go out; a robot that hangs past the deadline is abandoned, so the
// process can end.
TEST_F(DingTalkSendTest, ShutdownFlushAbortsARobotThatHangs) {
  env.dingtalk.aggregate_window_sec = 3600;
  // Both the timeout and the robot's delay are ten minutes, so nothing but the flush deadline can
  // end this send within the test.
  env.dingtalk.timeout_sec = 600;
  setEnv();
  DingTalkReply hang;
  hang.delay = 600s;
  robot.script({hang});
  NotifyMonitorDownDingTalk(3, robot.webhook(kToken), kSecret, "Shop", "u", "", 200, 503, "timeout", "", 1);
  EXPECT_EQ(dingTalkAggregator().PendingBuckets(), 1u);
  EXPECT_FALSE(FlushPendingDingTalkAlerts(std::chrono::steady_clock::now() + 500ms));
  EXPECT_EQ(robot.requests().size(), 1u);  // the held alert reached the robot
  // Abandoned, not left running: nothing is in flight any more.
  EXPECT_TRUE(WaitDingTalkIdle(std::chrono::steady_clock::now()));
  abortDingTalkRequests(false);
}

TEST_F(DingTalkSendTest, ConcurrentSendsStayWithinTheDailyLimit) {
  env.dingtalk.daily_limit_alert = 2;
  setEnv();
  // The sends overlap. Were a send counted only after its success, several could pass the check
  // before the first was counted, and more than 2 would reach the robot.
  for (int i = 0; i < 8; ++i)
    NotifyMonitorRecoveryDingTalk(11, robot.webhook(kToken), kSecret, "m" + std::to_string(i), "", "", 1, 100 + i);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(robot.requests().size(), 2u);
  EXPECT_FALSE(checkDingTalkDailyLimit(11));
}

TEST_F(DingTalkSendTest, DailyLimitPerUser) {
  env.dingtalk.daily_limit_alert = 1;
  env.debug = true;
  setEnv();
  robot.script({reply(R"({"errcode":1,"errmsg":"fail"})")});
  testing::internal::CaptureStderr();
  // A failed send does not count; the first success does; the next one is dropped.
  NotifyMonitorRecoveryDingTalk(9, robot.webhook(kToken), kSecret, "a", "", "", 1, 1);
  // Each outcome has to be known before the next send starts, since whether "b" may go depends on
  // "a" having failed.
  ASSERT_TRUE(waitIdle());
  NotifyMonitorRecoveryDingTalk(9, robot.webhook(kToken), kSecret, "b", "", "", 1, 2);
  ASSERT_TRUE(waitIdle());
  NotifyMonitorRecoveryDingTalk(9, robot.webhook(kToken), kSecret, "c", "", "", 1, 3);
  ASSERT_TRUE(waitIdle());
  NotifyMonitorRecoveryDingTalk(10, robot.webhook(kToken), kSecret, "other user", "", "", 1, 4);
  ASSERT_TRUE(waitIdle());
  std::string log = testing::internal::GetCapturedStderr();
  // "a", "b" and the message of user 10 arrived; "c" was dropped. User 10 has a count of its own.
  EXPECT_EQ(robot.requests().size(), 3u);
  EXPECT_NE(log.find("[dingtalk] daily limit user=9 monitor=3"), std::string::npos) << log;
  EXPECT_FALSE(checkDingTalkDailyLimit(9));
  // The connection test is outside the limit.
  EXPECT_TRUE(monitor::SendDingTalkTest(robot.webhook(kToken), kSecret, "alice"));
  EXPECT_EQ(robot.requests().size(), 4u);

  // Without debug mode nothing is logged.
  env.debug = false;
  setEnv();
  testing::internal::CaptureStderr();
  // User 9 is still over the limit, so "d" is dropped as "c" was, this time without a log line.
  NotifyMonitorRecoveryDingTalk(9, robot.webhook(kToken), kSecret, "d", "", "", 1, 5);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DingTalkSendTest, RemindersAndRecoveriesNeverMentionEveryone) {
  env.dingtalk.at_all_on_down = true;
  // With no window the down alert is sent directly, and the waits between the calls fix the order
  // in which the robot sees them.
  env.dingtalk.aggregate_window_sec = 0;
  setEnv();
  NotifyMonitorDownReminderDingTalk(3, robot.webhook(kToken), kSecret, "Shop", "u", "", 200, 0, "", "https://d", 1, 2);
  ASSERT_TRUE(waitIdle());
  NotifyMonitorRecoveryDingTalk(3, robot.webhook(kToken), kSecret, "Shop", "", "https://d", 12, 1);
  ASSERT_TRUE(waitIdle());
  NotifyMonitorDownDingTalk(3, robot.webhook(kToken), kSecret, "Shop", "u", "", 200, 0, "", "https://d", 1);
  ASSERT_TRUE(waitIdle());
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<bool> atAll;
  for (const auto& r : reqs) atAll.push_back(nlohmann::json::parse(r.body)["at"]["isAtAll"].get<bool>());
  EXPECT_EQ(atAll, (std::vector<bool>{false, false, true}));
  auto text = nlohmann::json::parse(reqs[0].body)["markdown"]["text"].get<std::string>();
  EXPECT_NE(text.find("这是第 2 次提醒"), std::string::npos);
  EXPECT_NE(text.find("[查看详情](https://d)"), std::string::npos);

  // Nothing at all while DingTalk is off or the webhook is blank.
  NotifyMonitorRecoveryDingTalk(3, "  ", kSecret, "Shop", "", "", 1, 1);
  env.dingtalk.enabled = false;
  setEnv();
  NotifyMonitorDownDingTalk(3, robot.webhook(kToken), kSecret, "Shop", "u", "", 200, 0, "", "", 1);
  // The window is still 0, so the alert cannot be sitting in a bucket; the count stays at 3
  // because neither call sent anything.
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(robot.requests().size(), 3u);
}

TEST_F(DingTalkSendTest, ConnectionTestCarriesTheInviteButton) {
  env.dingtalk.message_format = "actionCard";
  env.appName = "Acme";
  setEnv();
  testsupport::TempDir site;
  testsupport::loadTestConfig(site.path().string(), {{"app", {{"item_url_secret", "secret"}}},
                                                     {"admin", {{"site_url", "https://status.example.com/"}}}});
  ASSERT_TRUE(monitor::SendDingTalkTest(robot.webhook(kToken), kSecret, "bob smith"));
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["actionCard"]["title"], "Acme · 监控告警测试");
  EXPECT_EQ(body["actionCard"]["singleTitle"], "邀请好友使用 Tilvar");
  EXPECT_EQ(body["actionCard"]["singleURL"], "https://status.example.com/register?ref=bob%20smith");
  std::string text = body["actionCard"]["text"];
  // The title already has 监控 but not Tilvar, so the brand alone is appended. The ending is 10
  // bytes long: two newlines, "> " and six letters.
  EXPECT_EQ(text.substr(text.size() - 10), "\n\n> Tilvar");  // the keyword guard added the brand
  core::ResetConfigState();
}

// Without the test hook the settings are those of the loaded configuration.
TEST_F(DingTalkSendTest, SettingsComeFromTheMergedConfiguration) {
  // Removes the hook set in SetUp, which would otherwise supply the settings in place of the file.
  SetDingTalkEnvForTest({});
  core::ResetConfigState();
  char tmpl[] = "/tmp/dingtalk-config.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The unnamed stream is destroyed at the end of the statement, which closes the file before
  // LoadConfig reads it. The blanks around the name and the three slashes after the URL are there
  // to be stripped.
  std::ofstream(dir + "/config.json") << R"({"app":{"name":" Acme ","debug":true},)"
                                      << R"("admin":{"site_url":"https://acme.example///"},)"
                                      << R"("dingtalk":{"enabled":true,"webhook_host_allowlist":[")" << robot.hostName()
                                      << R"("],"message_format":"actionCard","aggregate_window_sec":0}})";
  ASSERT_TRUE(core::LoadConfig(dir + "/config.json"));
  DingTalkEnv loaded = dingTalkEnv();
  EXPECT_TRUE(loaded.loaded);
  EXPECT_TRUE(loaded.debug);
  // The file sets neither this nor the timeout, so 200 and 10 are the defaults.
  EXPECT_EQ(loaded.dingtalk.daily_limit_alert, 200);
  EXPECT_EQ(loaded.dingtalk.timeout_sec, 10);
  EXPECT_EQ(dingTalkSiteName(), "Acme");
  EXPECT_EQ(dingTalkSiteURL(), "https://acme.example");

  // The transport override from SetUp is still in place, so the send reaches the robot, and the
  // window of 0 in the file sends it at once.
  NotifyMonitorDownDingTalk(1, robot.webhook(kToken), kSecret, "Shop", "u", "", 200, 0, "", "https://d", 1);
  ASSERT_TRUE(waitIdle());
  auto reqs = robot.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto b = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(b["actionCard"]["title"], "Acme · 监控异常");
  EXPECT_EQ(b["actionCard"]["singleURL"], "https://d");
  std::string text = b["actionCard"]["text"];
  EXPECT_NE(text.find("[Acme](https://acme.example/)"), std::string::npos) << text;

  core::ResetConfigState();
  // After the reset nothing is loaded: alerts are off and the site URL falls back to a local
  // address.
  EXPECT_FALSE(dingTalkEnv().loaded);
  EXPECT_FALSE(dingTalkConfig().enabled);
  EXPECT_EQ(dingTalkSiteURL(), "http://127.0.0.1:8282");
  std::filesystem::remove_all(dir);
}

}  // namespace
