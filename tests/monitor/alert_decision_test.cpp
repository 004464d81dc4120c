/*
 * Checks the decisions behind down alerts without a database or a clock: whether a reminder is
 * due, how the list of gaps is read and written, and which channels a monitor's row allows. The
 * count, the last alert time and the current time are passed in, so ShouldSendDownReminder keeps
 * no state and its caller must advance them after each alert. An empty gap list or a maximum of
 * zero or less selects the defaults.
 */
#include <gtest/gtest.h>

#include "monitor/alert_decision.h"

using namespace monitor;

namespace {

core::MonitorConfig settings(std::vector<int64_t> gaps, int64_t max) {
  core::MonitorConfig m;
  m.alert_reminder_intervals_sec = std::move(gaps);
  m.alert_max_down_mails = max;
  return m;
}

}  // namespace

TEST(ShouldSendDownReminder, Table) {
  // count is the number of alerts already sent, the first one included, and it selects the gap:
  // count 2 uses the second, 360 s, so 1360 is the first moment that is due. Past the end of the
  // list the last gap is used again, as with count 4 and gaps {30, 60}. A maximum of 1 therefore
  // leaves no room for reminders.
  struct Case {
    const char* what;
    int64_t count, last, now;
    core::MonitorConfig s;
    bool want;
  };
  const core::MonitorConfig defaults;  // empty list and 0: 180,360,600,1800,3600 and 6
  Case cases[] = {
      {"no alert yet", 0, 1000, 5000, defaults, false},
      {"no time of the last alert", 1, 0, 5000, defaults, false},
      {"first gap not reached", 1, 1000, 1179, defaults, false},
      {"first gap reached exactly", 1, 1000, 1180, defaults, true},
      {"second gap", 2, 1000, 1359, defaults, false},
      {"second gap reached", 2, 1000, 1360, defaults, true},
      {"fifth gap", 5, 1000, 4600, defaults, true},
      {"sixth alert is the last by default", 6, 1000, 100000, defaults, false},
      {"max 1: no reminders", 1, 1000, 100000, settings({}, 1), false},
      {"last gap repeats", 4, 1000, 1060, settings({30, 60}, 10), true},
      {"last gap repeats, not reached", 4, 1000, 1059, settings({30, 60}, 10), false},
      {"negative max means the default", 5, 1000, 4600, settings({}, -3), true},
      {"count at max", 3, 1000, 100000, settings({60}, 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldSendDownReminder(c.count, c.last, c.now, c.s), c.want) << c.what;
  }
}

TEST(ShouldSendDownReminder, DefaultsOverTwoHoursOfFiveMinuteChecks) {
  // A node down for two hours, checked every 300 s: the alert, then reminders 2..6 at the
  // checks 1, 2, 2, 6 and 12 checks after the alert before each, and no seventh.
  const core::MonitorConfig defaults;
  // The outage starts at 300 because a last alert time of 0 would mean that none is known, and no
  // reminder would be due.
  int64_t count = 1, last = 300;
  std::vector<int> alertChecks = {0};
  for (int i = 1; i <= 30; ++i) {
    int64_t now = 300 + i * 300;
    // Gaps are rounded up to the next check: 360 s after the alert at check 1 means check 3, 600 s
    // later.
    if (ShouldSendDownReminder(count, last, now, defaults)) {
      ++count;
      last = now;
      alertChecks.push_back(i);
    }
  }
  EXPECT_EQ(alertChecks, (std::vector<int>{0, 1, 3, 5, 11, 23}));
}

TEST(ReminderIntervals, ParseSkipsWhatIsNotAPositiveInteger) {
  EXPECT_EQ(ParseReminderIntervals(" 60 , 120,, word , -5, 0 ,300 "), (std::vector<int64_t>{60, 120, 300}));
  EXPECT_EQ(ParseReminderIntervals(""), std::vector<int64_t>{});
  EXPECT_EQ(ParseReminderIntervals("   "), std::vector<int64_t>{});
  // A plus sign and duplicates are accepted. 9223372036854775808 is one more than int64_t can hold
  // and is skipped like the fraction and the hex number, without spoiling the rest.
  EXPECT_EQ(ParseReminderIntervals("+45,45,9223372036854775808,1.5,0x10,7"), (std::vector<int64_t>{45, 45, 7}));
  EXPECT_EQ(ParseReminderIntervals("600,60"), (std::vector<int64_t>{600, 60}));  // order kept, not sorted
}

TEST(ReminderIntervals, FormatWritesTheDefaultsForAnEmptyList) {
  EXPECT_EQ(FormatReminderIntervals({}), "180,360,600,1800,3600");
  // An empty list does not survive a round trip: it is written out as the five defaults.
  EXPECT_EQ(FormatReminderIntervals(ParseReminderIntervals("")), "180,360,600,1800,3600");
  EXPECT_EQ(FormatReminderIntervals({60, 120, 60}), "60,120,60");
}

TEST(AlertChannels, FromTheDueRow) {
  using platform::db::Row;
  Row row{{"alert_enabled", int64_t{1}},     {"alert_email", "  "},           {"email", " owner@example.com "},
          {"notify_on_recovery", int64_t{0}}, {"dingtalk_enabled", int64_t{1}}, {"dingtalk_webhook", " https://h/robot/send "},
          {"dingtalk_secret", " SEC "}};
  auto c = buildAlertChannelsWith(row, true, true);
  EXPECT_TRUE(c.alertEnabled);
  // A blank alert_email counts as missing, so the trimmed account address is used.
  EXPECT_EQ(c.mailTo, "owner@example.com");
  EXPECT_TRUE(c.mailOK);
  EXPECT_TRUE(c.dingTalkOK);
  EXPECT_EQ(c.webhook, "https://h/robot/send");
  EXPECT_EQ(c.secret, "SEC");
  EXPECT_FALSE(c.notifyRecovery);

  // Mail switched off for the site; DingTalk switched off for the site.
  c = buildAlertChannelsWith(row, false, false);
  EXPECT_FALSE(c.mailOK);
  EXPECT_FALSE(c.dingTalkOK);

  // alert_enabled governs mail only; alert_email wins over the account address.
  row["alert_enabled"] = int64_t{0};
  row["alert_email"] = "alerts@example.com";
  c = buildAlertChannelsWith(row, true, true);
  EXPECT_FALSE(c.mailOK);
  // The address is filled in even when mail is off, so callers must look at mailOK before sending.
  EXPECT_EQ(c.mailTo, "alerts@example.com");
  EXPECT_TRUE(c.dingTalkOK);

  // A row without the dingtalk_ keys (no channel) has no DingTalk.
  Row bare{{"alert_enabled", "1"}, {"email", "a@b.c"}, {"notify_on_recovery", "1"}};
  c = buildAlertChannelsWith(bare, true, true);
  EXPECT_TRUE(c.mailOK);
  EXPECT_FALSE(c.dingTalkOK);
  EXPECT_TRUE(c.notifyRecovery);
}
