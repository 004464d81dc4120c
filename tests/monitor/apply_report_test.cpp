// Applying check results against MariaDB: event rows, node counters and the sends they start.
#include <gtest/gtest.h>

#include "monitor/apply_report.h"
#include "monitor/engine_env.h"
#include "notify/dingtalk_webhook.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// Drives one monitor through a series of check results and then reads back what was stored and
// sent. Each check carries its own time, so gaps of minutes or an hour need no waiting.
class ApplyReport : public EngineSite {
 protected:
  // The row and the config are read again for each check, so a check sees the counters written by
  // the one before it and any flag changed in between. Reusing an old row would hide both.
  void apply(int64_t id, bool up, int status, int64_t at, std::string errMsg = "") {
    Row row = dueRow(id);
    cfg_ = *core::GetConfig();
    monitor::ApplyProbeReport(&db(), &cfg_, &row, "local", "default", at, status, 120, up,
                              up ? "" : "unexpected_status", errMsg);
  }
  // Event rows with an empty channel belong to mail, so a result looks like down/mail or
  // down/dingtalk.
  std::vector<std::string> kinds(int64_t id) {
    std::vector<std::string> out;
    for (const auto& e : events(id)) out.push_back(toString(e, "event_type") + "/" + (toString(e, "channel").empty() ? "mail" : "dingtalk"));
    return out;
  }
  void setUserFlag(int64_t user, const char* column, int v) {
    // The column name is joined into the statement because a placeholder can stand only for a
    // value; the value and the id are bound.
    ASSERT_TRUE(db().UpdatePrepared(std::string("UPDATE tl_users SET ") + column + " = ? WHERE id = ?", {v, user}));
  }

  const int64_t t0 = nowUnix() - 3600;
};

TEST_F(ApplyReport, FirstFailureRaisesTheDownAlertOnBothChannels) {
  int64_t user = addUser("ann");
  addDingTalk(user);
  int64_t id = addMonitor(user, "https://site.example/", t0);
  apply(id, false, 503, t0);

  Rows ev = events(id);
  // One failure writes one row per channel, the mail row first. Each row has its own sent flag:
  // mail_sent for mail, channel_sent for DingTalk.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(toString(ev[0], "event_type"), "down");
  EXPECT_EQ(toString(ev[0], "probe_node_id"), "local");
  EXPECT_EQ(toInt64(ev[0], "user_id"), user);
  EXPECT_EQ(toInt64(ev[0], "status_code"), 503);
  EXPECT_EQ(toString(ev[0], "mail_to"), "ann@example.test");
  EXPECT_EQ(toInt64(ev[0], "mail_sent"), 1);
  EXPECT_EQ(toString(ev[0], "mail_error"), "");
  EXPECT_EQ(toString(ev[0], "channel"), "");
  EXPECT_EQ(toInt64(ev[0], "created_at"), t0);
  EXPECT_EQ(toString(ev[1], "event_type"), "down");
  EXPECT_EQ(toString(ev[1], "channel"), "dingtalk");
  // The stored target holds the masked form of the webhook, not the webhook itself.
  EXPECT_EQ(toString(ev[1], "channel_target"), "dingtalk:" + notify::MaskDingTalkWebhook(robot.webhook("tok")));
  EXPECT_EQ(toInt64(ev[1], "channel_sent"), 1);
  EXPECT_EQ(toInt64(ev[1], "mail_sent"), 0);

  Row node = nodeRow(id);
  // State 2 is down and 1 is up, on the node row and on the monitor row alike.
  EXPECT_EQ(toInt64(node, "current_state"), 2);
  EXPECT_EQ(toInt64(node, "down_alert_count"), 1);
  EXPECT_EQ(toInt64(node, "last_down_alert_at"), t0);
  Row m = monitorRow(id);
  EXPECT_EQ(toInt64(m, "current_state"), 2);
  // The monitor's last_error names the node that failed, not the error it met.
  EXPECT_EQ(toString(m, "last_error"), "local");

  // The rows above were read before this wait, but the messages can be counted only when the
  // senders have finished.
  notify::mailSenders().WaitIdle();
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_TRUE(robot.waitForRequests(1, 10s));
}

TEST_F(ApplyReport, WithoutAnyChannelTheFirstAlertWaitsUntilOneIsOn) {
  int64_t user = addUser("bob", /*alertEnabled=*/false);
  int64_t id = addMonitor(user, "https://site.example/", t0);
  apply(id, false, 500, t0);
  Rows ev = events(id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(toString(ev[0], "event_type"), "down");
  EXPECT_EQ(toInt64(ev[0], "mail_sent"), 0);
  EXPECT_EQ(toString(ev[0], "mail_error"), "");
  // The outage is recorded, but nobody was told, so the alert count stays 0 and the first alert is
  // still owed.
  EXPECT_EQ(toInt64(nodeRow(id), "down_alert_count"), 0);

  apply(id, false, 500, t0 + 300);
  apply(id, false, 500, t0 + 600);
  EXPECT_EQ(events(id).size(), 1u);

  // With mail now on, the next failure sends that first alert. Its type is down and not
  // down_reminder, and the alert time is that of this check, not the start of the outage.
  setUserFlag(user, "alert_enabled", 1);
  apply(id, false, 500, t0 + 900);
  ev = events(id);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(toString(ev[1], "event_type"), "down");
  EXPECT_EQ(toInt64(ev[1], "mail_sent"), 1);
  EXPECT_EQ(toInt64(nodeRow(id), "down_alert_count"), 1);
  EXPECT_EQ(toInt64(nodeRow(id), "last_down_alert_at"), t0 + 900);
}

TEST_F(ApplyReport, MailSwitchedOffForTheSiteIsRecordedOnTheDownRow) {
  configure({.mail = false, .dingtalk = false});
  int64_t user = addUser("cat");
  int64_t id = addMonitor(user, "https://site.example/", t0);
  apply(id, false, 0, t0);
  Rows ev = events(id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(toInt64(ev[0], "mail_sent"), 0);
  // The site's switch leaves a reason on the row, whereas a user who turned alerts off gets an
  // empty mail_error.
  EXPECT_EQ(toString(ev[0], "mail_error"), "mail disabled or smtp not configured");
  // No channel went out, so the counters stay 0 and no reminder follows.
  EXPECT_EQ(toInt64(nodeRow(id), "down_alert_count"), 0);
  // 4000 s is longer than the largest default gap of 3600 s, so elapsed time alone would have
  // allowed a reminder.
  apply(id, false, 0, t0 + 4000);
  EXPECT_EQ(events(id).size(), 1u);
}

TEST_F(ApplyReport, RemindersFollowTheGapsUpToTheMaximumAndRecoveryResets) {
  configure({.mail = true, .dingtalk = true, .monitor = {{"alert_reminder_intervals_sec", {60, 90}}, {"alert_max_down_mails", 4}}});
  int64_t user = addUser("dan");
  int64_t id = addMonitor(user, "https://site.example/", t0);
  // Checks every 30 s: the alert at 0, reminders at 60, 150 (gap 90), 240 (the last gap repeats), then none.
  for (int64_t t = 0; t <= 600; t += 30) apply(id, false, 503, t0 + t);
  Rows ev = events(id);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : ev) got.emplace_back(toString(e, "event_type"), toInt64(e, "created_at") - t0);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"down", 0}, {"down_reminder", 60}, {"down_reminder", 150}, {"down_reminder", 240}}));
  for (const auto& e : ev) EXPECT_EQ(toInt64(e, "mail_sent"), 1);
  Row node = nodeRow(id);
  // The first alert counts towards the maximum of 4, which leaves three reminders.
  EXPECT_EQ(toInt64(node, "down_alert_count"), 4);
  EXPECT_EQ(toInt64(node, "last_down_alert_at"), t0 + 240);
  // Failures are counted on each check whether or not a mail goes out: 0 to 600 in steps of 30
  // makes 21.
  EXPECT_EQ(toInt64(node, "consecutive_failures"), 21);

  apply(id, true, 200, t0 + 630);
  ev = events(id);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(toString(ev[4], "event_type"), "recovery");
  EXPECT_EQ(toInt64(ev[4], "status_code"), 200);
  EXPECT_EQ(toInt64(ev[4], "mail_sent"), 1);
  node = nodeRow(id);
  // Recovery clears the alert count, the alert time and the failure count together. A count left
  // at 4 would block reminders in the next outage.
  EXPECT_EQ(toInt64(node, "down_alert_count"), 0);
  EXPECT_EQ(toInt64(node, "last_down_alert_at"), 0);
  EXPECT_EQ(toInt64(node, "consecutive_failures"), 0);
  EXPECT_EQ(toInt64(monitorRow(id), "current_state"), 1);

  // A new outage starts from the first alert again.
  apply(id, false, 503, t0 + 660);
  EXPECT_EQ(toString(events(id).back(), "event_type"), "down");
  EXPECT_EQ(toInt64(nodeRow(id), "down_alert_count"), 1);
  notify::mailSenders().WaitIdle();
  // Four mails from the first outage, one for the recovery and one for the new outage.
  EXPECT_EQ(sink.messages().size(), 6u);
}

// The recovery row is written either way; the messages follow notify_on_recovery.
TEST_F(ApplyReport, RecoveryRowAlwaysMessagesOnlyWithNotifyOnRecovery) {
  struct Case {
    bool notifyRecovery;
    size_t events;  // down mail, down DingTalk, recovery mail[, recovery DingTalk]
    int64_t mailSent;
    size_t mails, robotMessages;
  };
  const Case cases[] = {{false, 3, 0, 1, 1}, {true, 4, 1, 2, 2}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notifyRecovery);
    // The sink and the robot keep their messages across both cases, so each case measures only
    // what it added.
    const size_t mails0 = sink.messages().size(), robot0 = robot.requests().size();
    int64_t user = addUser("r" + std::to_string(n++), true, c.notifyRecovery);
    addDingTalk(user);
    int64_t id = addMonitor(user, "https://site.example/", t0);
    apply(id, false, 503, t0);
    apply(id, true, 200, t0 + 300);
    Rows ev = events(id);
    ASSERT_EQ(ev.size(), c.events);
    EXPECT_EQ(toString(ev[2], "event_type"), "recovery");
    EXPECT_EQ(toString(ev[2], "channel"), "");
    // Without notify_on_recovery the mail row is still written, with mail_sent 0, and there is no
    // DingTalk row for the recovery.
    EXPECT_EQ(toInt64(ev[2], "mail_sent"), c.mailSent);
    if (c.events == 4) {
      EXPECT_EQ(toString(ev[3], "event_type"), "recovery");
      EXPECT_EQ(toString(ev[3], "channel"), "dingtalk");
      EXPECT_EQ(toInt64(ev[3], "channel_sent"), 1);
    }
    notify::mailSenders().WaitIdle();
    // DingTalk messages may still be pending when apply returns, so they are flushed, for at most
    // 10 s, before being counted.
    notify::FlushPendingDingTalkAlerts(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(sink.messages().size() - mails0, c.mails);
    EXPECT_EQ(robot.requests().size() - robot0, c.robotMessages);
  }
}

TEST_F(ApplyReport, DingTalkAloneCarriesTheAlertsAndAdvancesTheCounters) {
  configure({.mail = false, .dingtalk = true});
  int64_t user = addUser("gus");
  addDingTalk(user);
  int64_t id = addMonitor(user, "https://site.example/", t0);
  apply(id, false, 502, t0);
  apply(id, false, 502, t0 + 200);  // past the first default gap of 180 s
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"down/mail", "down/dingtalk", "down_reminder/mail",
                                                 "down_reminder/dingtalk"}));
  // The mail rows are written although mail is off for the site. They carry mail_sent 0, and the
  // DingTalk rows show what was really sent.
  for (const auto& e : events(id)) {
    if (toString(e, "channel").empty()) {
      EXPECT_EQ(toInt64(e, "mail_sent"), 0);
    } else {
      EXPECT_EQ(toInt64(e, "channel_sent"), 1);
    }
  }
  // One working channel is enough to advance the count, so the second failure is a reminder and
  // not another first alert.
  EXPECT_EQ(toInt64(nodeRow(id), "down_alert_count"), 2);
  EXPECT_TRUE(robot.waitForRequests(2, 10s));
}

TEST_F(ApplyReport, UpChecksRaiseNothingAndLongErrorsAreCut) {
  int64_t user = addUser("hal");
  int64_t id = addMonitor(user, "https://site.example/", t0);
  apply(id, true, 200, t0);
  apply(id, true, 204, t0 + 300);
  // The first result of a new monitor being up is not a recovery, so it leaves no event.
  EXPECT_TRUE(events(id).empty());
  EXPECT_EQ(toInt64(monitorRow(id), "current_state"), 1);

  // 1 + 300 two-byte characters: the cut keeps whole characters within 512 bytes.
  std::string msg = "a";
  for (int i = 0; i < 300; ++i) msg += "\xc3\xa9";
  apply(id, false, 0, t0 + 600, msg);
  std::string ascii(600, 'x');
  apply(id, false, 0, t0 + 900, ascii);
  monitor::CheckLogQuery q;
  q.MonitorID = id;
  // Oldest first, so entries 2 and 3 are the two failed checks made after the two successful ones.
  q.Ascending = true;
  auto logs = monitor::QueryCheckLogs(db(), q);
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 4u);
  // The text is 601 bytes. One byte plus 255 pairs makes 511, and byte 512 would be the first half
  // of a character, so the cut falls one byte short of the limit. The plain text below fills all
  // 512.
  EXPECT_EQ(toString((*logs)[2], "error_message"), msg.substr(0, 511));
  EXPECT_EQ(toString((*logs)[3], "error_message"), ascii.substr(0, 512));
  EXPECT_EQ(toInt64((*logs)[3], "is_up"), 0);
}

}  // namespace
