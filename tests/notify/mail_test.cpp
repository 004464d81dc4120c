/*
 * Sends mail through the real client code to a local SMTP sink and checks the conversation, the
 * message, the daily limit and the log. The MailDelivery fixture gives each test its own project
 * root. Its settings() builds a mail config and redirects dialling to the sink, and useMail() then
 * loads that config as the current one. Alerts pass through a background sender pool, so tests
 * wait for it to be idle before they look at the sink or the log files. Clock, timeouts, daily
 * count and configuration are process-wide and are set anew for each fixture test. The remaining
 * tests cover log lines, log files and the pool on their own.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/startup.h"
#include "platform/crypto/crypto.h"
#include "notify/alert_mail.h"
#include "notify/mail.h"
#include "notify/mail_log.h"
#include "notify/mail_sender_pool.h"
#include "platform/json/json.h"
#include "support/smtp_sink.h"
#include "support/test_config.h"

using namespace notify;
using testsupport::SmtpSink;
using testsupport::SmtpSinkOptions;
using Strings = std::vector<std::string>;

// Declared outside the unnamed namespace on purpose of linkage: inside it, the declaration would
// name a different, file-local function and the program would not link.
std::string goldenDownPageForTest(const std::string& site, const std::string& name, const std::string& url,
                                  const std::string& detail, const std::string& siteLink);

namespace {

// The library decoder takes the URL alphabet without padding, so standard Base64 is converted
// first: "a+b/" becomes "a-b_", and trailing '=' signs are removed.
std::string base64Decode(std::string text) {
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return *platform::crypto::base64RawURLDecode(text);
}

// Keeps empty pieces, and text without the separator comes back as a single element, so the size
// of the result is the number of separators plus one. sep must not be empty, because start would
// then never move forward.
Strings split(const std::string& s, const std::string& sep) {
  Strings out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// Holds the temporary project root and the ports the client asked for. Each test gets a new object
// and a new directory, so log files and configuration from one test cannot reach another.
class MailDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetConfigState();
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tilvar-mail-test.XXXXXX";
    root_ = mkdtemp(tmpl);
    core::SetProjectRoot(root_);
    testsupport::trustSinkCertificate();
    // The counter lives outside the fixture; without the reset, mails sent by earlier tests would
    // use up this test's daily limit.
    resetDailyCountForTesting();
    setMailClockForTesting(nullptr);
    setSMTPDialPortForTesting(nullptr);
    smtp::Timeouts t;
    // Five seconds for each phase bounds how long a broken conversation can hold up the run.
    t.connect = t.greeting = t.command = t.data = std::chrono::seconds(5);
    setSMTPTimeoutsForTesting(t);
  }
  void TearDown() override {
    // Must come first: queued jobs may still read the configuration, dial through the hook or
    // write logs under root_, all of which is taken away below.
    mailSenders().WaitIdle();
    // The hook captures this fixture by pointer, so it must be gone before the object is
    // destroyed.
    setSMTPDialPortForTesting(nullptr);
    setMailClockForTesting(nullptr);
    core::ResetConfigState();
    core::SetProjectRoot("");
    std::filesystem::remove_all(root_);
  }

  // Mail settings aimed at sink; configuredPort decides TLS, STARTTLS or plain.
  MailConfig settings(const SmtpSink& sink, int configuredPort, std::string user = "alerts@x.test") {
    MailConfig m;
    m.enable = true;
    m.smtp_host = "127.0.0.1";
    m.smtp_port = configuredPort;
    m.smtp_user = std::move(user);
    m.smtp_pass = "pw";
    m.from_email = "alerts@x.test";
    m.from_name = " Tilvar Alerts ";
    // Zero selects the default limit of 180, not an unlimited count; see DefaultDailyLimitIs180.
    m.daily_limit_alert = 0;
    // The port is copied so that the hook holds no reference to the sink. The hook notes the port
    // the client chose and returns the sink's real one, which lets a test use 465, 587 or 25
    // without binding them.
    int sinkPort = sink.port();
    setSMTPDialPortForTesting([this, sinkPort](int port) {
      dialled_.push_back(port);
      return sinkPort;
    });
    return m;
  }

  // Writes the settings as a configuration under root_ and loads it, so the code under test reads
  // them through its usual configuration path. Changing a MailConfig has no effect on SendMailHTML
  // or the alerts until this is called again.
  void useMail(const MailConfig& m, const std::string& appName = "Ops",
               const std::string& siteURL = "https://mon.example.test/") {
    nlohmann::json mail = {{"enable", m.enable},         {"smtp_host", m.smtp_host},   {"smtp_port", m.smtp_port},
                           {"smtp_user", m.smtp_user},   {"smtp_pass", m.smtp_pass},   {"from_email", m.from_email},
                           {"from_name", m.from_name},   {"alert_email", m.alert_email},
                           {"daily_limit_alert", m.daily_limit_alert}};
    testsupport::loadTestConfig(root_, {{"app", {{"name", appName}, {"item_url_secret", "s"}}},
                                        {"admin", {{"site_url", siteURL}}},
                                        {"mail", mail}});
  }

  // Collects the lines of every log file. A missing directory gives an empty list, which is how
  // tests show that nothing was logged. Directory order is unspecified, so lines from different
  // days may come in any order.
  Strings logLines() {
    Strings lines;
    auto dir = std::filesystem::path(root_) / "cache" / "mail_log";
    if (!std::filesystem::exists(dir)) return lines;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(f.path());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    return lines;
  }

  std::string root_;
  // Grows with each dial and is not emptied by settings(); a test that checks several sends clears
  // it itself.
  std::vector<int> dialled_;
};

}  // namespace

TEST_F(MailDelivery, AlertOverImplicitTLSWithAuthDeliversTheExactMessage) {
  SmtpSink sink({.implicitTLS = true});
  useMail(settings(sink, 465));
  // This call only queues the mail. The checks below depend on WaitIdle, which returns once the
  // worker has finished sending and logging.
  NotifyMonitorDown("ops@y.test", "示例站点 API", "https://example.com/health", "", 200, 503, "unexpected_status",
                    "https://mon.example.test/share/monitor?t=x.y", 42);
  mailSenders().WaitIdle();

  EXPECT_EQ(dialled_, std::vector<int>{465});
  // The list is the whole conversation. TLS is in place from the first byte on this port, so there
  // is one EHLO and no STARTTLS before the login.
  EXPECT_EQ(sink.commands(), (Strings{"EHLO localhost", "AUTH PLAIN AGFsZXJ0c0B4LnRlc3QAcHc=",
                                      "MAIL FROM:<alerts@x.test> BODY=8BITMIME SMTPUTF8", "RCPT TO:<ops@y.test>",
                                      "DATA", "QUIT"}));
  auto msgs = sink.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  // The first blank line separates headers from body. Exactly two parts also shows that the Base64
  // body contains no blank line of its own.
  auto parts = split(msgs[0].data, "\r\n\r\n");
  ASSERT_EQ(parts.size(), 2u);
  std::string subject = "【Ops】监控异常：示例站点 API 返回 503";
  EXPECT_EQ(split(parts[0], "\r\n"), (Strings{
                                          "From: Tilvar Alerts <alerts@x.test>",
                                          "To: ops@y.test",
                                          "Subject: =?UTF-8?B?" + platform::crypto::base64StdEncode(subject) + "?=",
                                          "Content-Type: text/html; charset=UTF-8",
                                          "Content-Transfer-Encoding: base64",
                                      }));
  auto bodyLines = split(parts[1], "\r\n");
  ASSERT_GT(bodyLines.size(), 1u);
  std::string joined;
  // Each line but the last must be full at 76 characters. The pieces are joined without the line
  // breaks, as the decoder expects one unbroken string.
  for (std::size_t i = 0; i < bodyLines.size(); ++i) {
    if (i + 1 < bodyLines.size()) {
      EXPECT_EQ(bodyLines[i].size(), 76u) << "MIME line length";
    }
    joined += bodyLines[i];
  }
  // The configured site URL ends in a slash, but the page is expected to carry it without one.
  EXPECT_EQ(base64Decode(joined),
            goldenDownPageForTest("Ops", "示例站点 API", "https://example.com/health",
                                  "https://mon.example.test/share/monitor?t=x.y", "https://mon.example.test"));

  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  auto doc = nlohmann::json::parse(lines[0]);
  // nlohmann::json keeps object members sorted by key, so this proves which keys exist, not their
  // order in the file. The order is pinned by the exact string in LineFormatAndTruncation.
  Strings keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"body", "error_msg", "mail_type", "related_id", "status", "subject", "time", "to_email", "ts"}));
  EXPECT_EQ(doc["mail_type"], "monitor_down");
  EXPECT_EQ(doc["related_id"], 42);
  EXPECT_EQ(doc["status"], 1);
  EXPECT_EQ(doc["error_msg"], "");
  EXPECT_EQ(doc["subject"], subject);
  EXPECT_EQ(doc["to_email"], "ops@y.test");
  EXPECT_EQ(lines[0].find('<'), std::string::npos) << "HTML-safe escaping";
  EXPECT_NE(lines[0].find("\\u003c!DOCTYPE html\\u003e"), std::string::npos);
}

TEST_F(MailDelivery, PortRules) {
  {  // 587 without STARTTLS: the server's reply, nothing sent, logged as a failure.
    // Port 587 insists on STARTTLS even when the server does not offer it. The refusal ends the
    // attempt before MAIL FROM, so no address or content crosses the plain connection.
    SmtpSink sink({.offerStartTLS = false});
    useMail(settings(sink, 587));
    auto r = SendMailHTML("ops@y.test", "s", "<p>b</p>", "monitor_down", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "502 5.5.1 STARTTLS not available");
    EXPECT_TRUE(sink.messages().empty());
    EXPECT_EQ(sink.commands(), (Strings{"EHLO localhost", "STARTTLS"}));
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    auto doc = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(doc["status"], 0);
    EXPECT_EQ(doc["error_msg"], "502 5.5.1 STARTTLS not available");
  }
  {  // 587 with STARTTLS.
    SmtpSink sink({.offerStartTLS = true});
    useMail(settings(sink, 587));
    ASSERT_TRUE(SendMailHTML("ops@y.test", "s", "<p>b</p>", "monitor_down", 1));
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_TRUE(sink.messages()[0].tls);
  }
  {  // Port 0 or negative means 465 with implicit TLS; a blank user sends no AUTH.
    // One sink serves both sends, hence the two messages expected at the end, while dialled_ is
    // emptied on each pass so that each port is checked separately.
    SmtpSink sink({.implicitTLS = true});
    for (int port : {0, -5}) {
      dialled_.clear();
      useMail(settings(sink, port, "   "));
      ASSERT_TRUE(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1));
      EXPECT_EQ(dialled_, std::vector<int>{465});
    }
    // rfind with position 0 matches only at the start of the string, so this tests for a command
    // that begins with AUTH.
    for (const auto& c : sink.commands()) EXPECT_NE(c.rfind("AUTH", 0), 0u) << c;
    EXPECT_EQ(sink.messages().size(), 2u);
  }
  {  // A plain port towards a remote relay with a user name.
    SmtpSink sink({.bindHost = "127.0.0.2"});
    auto m = settings(sink, 25);
    m.smtp_host = "127.0.0.2";
    useMail(m);
    auto r = SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unencrypted connection");
    EXPECT_TRUE(sink.messages().empty());
    m.smtp_user = "";
    useMail(m);
    ASSERT_TRUE(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1));
    EXPECT_EQ(sink.messages().size(), 1u);
  }
}

TEST_F(MailDelivery, RefusalsInOrderLeaveNoTrace) {
  SmtpSink sink;
  MailConfig good = settings(sink, 25, "");
  // Each row arranges the configuration, then names the recipient and the expected message. The
  // "mail off" row also lacks a host and a recipient, yet expects "mail disabled", which fixes the
  // order of the checks. No-break and ideographic spaces count as blank in a recipient.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string to;
    std::string want;
  } cases[] = {
      {"no configuration", [&] { core::ResetConfigState(); }, "ops@y.test", "config not loaded"},
      {"mail off", [&] { auto m = good; m.enable = false; m.smtp_host = ""; useMail(m); }, "", "mail disabled"},
      {"no host", [&] { auto m = good; m.smtp_host = ""; useMail(m); }, "ops@y.test", "mail not configured"},
      {"no sender", [&] { auto m = good; m.from_email = ""; useMail(m); }, "ops@y.test", "mail not configured"},
      {"blank recipient", [&] { useMail(good); }, "   ", "mail not configured"},
      {"recipient of Unicode spaces", [&] { useMail(good); }, "\u00a0\u3000", "mail not configured"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // After the reset there is no environment, so the good settings are passed instead. The call
    // must still report "config not loaded", even though the settings themselves are usable.
    auto env = currentMailEnv();
    auto r = sendMailHTMLWithConfig(env ? env->mail : good, c.to, "s", "b", "monitor_down", 1, true, true);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.want) << c.what;
  }
  // SendMailHTML says "mail disabled" for both a missing configuration and mail off.
  core::ResetConfigState();
  EXPECT_EQ(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1).error().message, "mail disabled");
  // The refusals come before dialling and before logging, so neither the sink nor the log shows
  // them.
  EXPECT_EQ(sink.connections(), 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(MailDelivery, DailyLimitCountsSuccessfulAlertsPerLocalDate) {
  // The limit and the log file names follow the local date, so the zone is fixed. tzset makes the
  // C library pick up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  std::int64_t now = 1767225600 - 60;  // 2025-12-31 23:59:00 UTC
  // The clock reads now by reference, so adding to the variable later moves the time for the code
  // under test.
  setMailClockForTesting([&now] { return now; });
  SmtpSinkOptions rejecting;
  // The sink refuses the recipient, which makes the send fail after a connection has been made.
  // Such failures are logged, unlike refusals that happen before dialling.
  rejecting.replies["RCPT"] = "550 5.1.1 no such user";
  SmtpSink bad(rejecting);
  auto m = settings(bad, 25, "");
  m.daily_limit_alert = 2;
  useMail(m);
  // Failed sends do not use up the limit.
  EXPECT_FALSE(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1));
  EXPECT_FALSE(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1));

  SmtpSink sink;
  // Calling settings() again points the dial hook at the new sink. It also returns a fresh config
  // with limit 0, so the limit of 2 is set once more.
  m = settings(sink, 25, "");
  m.daily_limit_alert = 2;
  useMail(m);
  ASSERT_TRUE(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1));
  // A recovery mail draws on the same count as a down alert: one of each uses up the limit of 2.
  ASSERT_TRUE(SendMailHTML("ops@y.test", "s", "b", "monitor_recovery", 1));
  auto third = SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "daily mail limit reached");
  EXPECT_EQ(sink.messages().size(), 2u);
  EXPECT_EQ(logLines().size(), 4u) << "two failures and two successes, the refusal is not logged";

  // The admin test mail passes the limit and mail.enable, and is not counted.
  auto off = m;
  off.enable = false;
  useMail(off);
  // The settings are passed in directly, so this works although the loaded configuration has mail
  // switched off. The mail is logged with related id 0, which brings the total from four lines to
  // five.
  ASSERT_TRUE(SendAdminTestMail(off, "admin@y.test", "test", "<p>t</p>"));
  EXPECT_EQ(SendAdminTestMail(std::nullopt, "admin@y.test", "t", "b").error().message, "mail not configured");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  bool found = false;
  for (const auto& l : lines) {
    auto d = nlohmann::json::parse(l);
    if (d["mail_type"] == "admin_test") {
      found = true;
      EXPECT_EQ(d["related_id"], 0);
      EXPECT_EQ(d["to_email"], "admin@y.test");
    }
  }
  EXPECT_TRUE(found);

  // After local midnight the count starts again.
  useMail(m);
  // From 23:59:00 this moves to 00:01:00 on 2026-01-01. The new date opens a new count and a new
  // log file.
  now += 120;
  ASSERT_TRUE(SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root_) / "cache/mail_log/2025-12-31.log"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root_) / "cache/mail_log/2026-01-01.log"));
}

// Eight threads compete for two places. A limit checked before sending but counted only afterwards
// would let several through at once, so checking and claiming a place must not be separable.
// Exactly two must succeed: fewer would mean places were lost.
TEST_F(MailDelivery, ConcurrentSendsStayWithinTheDailyLimit) {
  SmtpSink sink;
  auto m = settings(sink, 25, "");
  m.daily_limit_alert = 2;
  useMail(m);
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] {
      if (SendMailHTML("ops@y.test", "s", "b", "monitor_down", 1)) ++sent;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(sink.messages().size(), 2u);
}

// Zero and negative limits both mean 180. After 179 counted mails one more is allowed; after 180
// it is refused. checkDailyLimit only looks at the count, and incDailyCount is what raises it.
TEST_F(MailDelivery, DefaultDailyLimitIs180) {
  MailEnv env;
  for (std::int64_t limit : {0, -3}) {
    resetDailyCountForTesting();
    env.mail.daily_limit_alert = limit;
    for (int i = 0; i < 179; ++i) incDailyCount();
    EXPECT_TRUE(checkDailyLimit(env));
    incDailyCount();
    EXPECT_FALSE(checkDailyLimit(env));
  }
}

TEST_F(MailDelivery, AlertsDoNothingWhileMailIsOff) {
  SmtpSink sink;
  auto m = settings(sink, 25, "");
  m.enable = false;
  useMail(m);
  EXPECT_FALSE(MailAlertsEnabled());
  NotifyMonitorDown("ops@y.test", "n", "u", "", 200, 500, "unexpected_status", "", 1);
  NotifyMonitorRecovery("ops@y.test", "n", "u", "", 5, "", 1);
  // Waiting first makes the zero below meaningful: otherwise a queued mail might just not have
  // been sent yet.
  mailSenders().WaitIdle();
  EXPECT_EQ(sink.connections(), 0);
  EXPECT_TRUE(logLines().empty());

  m.enable = true;
  // Mail is enabled here, but a sender of spaces still counts as missing. The config is loaded
  // again after each change because MailAlertsEnabled looks at the loaded one.
  m.from_email = "  ";
  useMail(m);
  EXPECT_FALSE(MailAlertsEnabled()) << "a blank sender is not configured";
  m.from_email = "a@x.test";
  useMail(m);
  EXPECT_TRUE(MailAlertsEnabled());
}

TEST_F(MailDelivery, ReminderAndRecoveryGoOutInTheBackground) {
  SmtpSink sink;
  // The empty application name makes the subjects fall back to the built-in name.
  useMail(settings(sink, 25, ""), "");
  // The last two arguments are the related id and the reminder number, so 2 appears in the
  // subject. The node name follows the monitor name after a dot; the recovery has no node and ends
  // at the name.
  NotifyMonitorDownReminder("ops@y.test", "Shop", "https://shop.test", "主站", 200, 0, "timeout", "d", 7, 2);
  NotifyMonitorRecovery("ops@y.test", "Shop", "https://shop.test", "", 88, "d", 7);
  mailSenders().WaitIdle();
  ASSERT_EQ(sink.messages().size(), 2u);
  Strings types;
  for (const auto& l : logLines()) types.push_back(nlohmann::json::parse(l)["mail_type"]);
  // The two mails go through a pool, so the order of their log lines is not fixed. Sorting makes
  // the comparison independent of it.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (Strings{"monitor_down_reminder", "monitor_recovery"}));
  Strings subjects;
  for (const auto& l : logLines()) subjects.push_back(nlohmann::json::parse(l)["subject"]);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (Strings{"【Tilvar】监控仍异常（第2次提醒）：Shop · 主站", "【Tilvar】监控已恢复：Shop"}));
}

TEST_F(MailDelivery, MessageLayout) {
  MailConfig m;
  m.from_email = "a@x.test";
  m.from_name = "   ";
  // A name of spaces gives a bare address in From. The subject is written as a UTF-8 encoded word,
  // and the body has no line break at its end.
  std::string msg = composeMailMessage(m, "b@y.test", "中文 subject", "<p>hi</p>");
  EXPECT_EQ(msg,
            "From: a@x.test\r\nTo: b@y.test\r\nSubject: =?UTF-8?B?5Lit5paHIHN1YmplY3Q=?=\r\n"
            "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+aGk8L3A+");
  // 57 bytes make exactly one 76-character line; one more byte starts a second line.
  m.from_name = " Ops Team ";
  msg = composeMailMessage(m, "b@y.test", "s", std::string(57, 'a'));
  EXPECT_EQ(msg.substr(0, msg.find("\r\n")), "From: Ops Team <a@x.test>");
  // Adding 4 skips the blank line that ends the headers, leaving just the encoded body.
  EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), platform::crypto::base64StdEncode(std::string(57, 'a')));
  // Trimming also removes ideographic and no-break spaces; a name made only of them, as below,
  // counts as blank.
  m.from_name = "\u3000Ops Team\u00a0";
  msg = composeMailMessage(m, "b@y.test", "s", "x");
  EXPECT_EQ(msg.substr(0, msg.find("\r\n")), "From: Ops Team <a@x.test>");
  m.from_name = "\u00a0";
  msg = composeMailMessage(m, "b@y.test", "s", "x");
  EXPECT_EQ(msg.substr(0, msg.find("\r\n")), "From: a@x.test");
  // CR and LF each become a space, hence the two spaces expected. The text stays inside the From
  // line and cannot start a header of its own.
  m.from_name = "Ops\r\nBcc: victim@z.test";
  msg = composeMailMessage(m, "b@y.test", "s", "x");
  EXPECT_EQ(msg.substr(0, msg.find("\r\nTo: ")), "From: Ops  Bcc: victim@z.test <a@x.test>");
  m.from_name = " Ops Team ";
  msg = composeMailMessage(m, "b@y.test", "s", std::string(58, 'a'));
  std::string b64 = platform::crypto::base64StdEncode(std::string(58, 'a'));
  // 58 bytes encode to 80 characters, so the first line takes 76 and the second the remaining 4.
  EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), b64.substr(0, 76) + "\r\n" + b64.substr(76));
}

TEST(MailLog, LineFormatAndTruncation) {
  setenv("TZ", "UTC", 1);
  tzset();
  // A body of 5000 bytes is exactly at the limit and is kept whole. The false flag becomes status
  // 0, and the line ends with a newline so that entries can simply be appended.
  MailLogEntry e{"to@x", "subj <&>", std::string(5000, 'a'), false, "boom", "monitor_down", 9};
  EXPECT_EQ(mailLogLine(e, 1767225599),
            "{\"body\":\"" + std::string(5000, 'a') +
                "\",\"error_msg\":\"boom\",\"mail_type\":\"monitor_down\",\"related_id\":9,\"status\":0,"
                "\"subject\":\"subj \\u003c\\u0026\\u003e\",\"time\":\"2025-12-31 23:59:59\",\"to_email\":\"to@x\","
                "\"ts\":1767225599}\n");
  // One byte over the limit: the first 5000 are kept and "..." is added, so the stored body is
  // 5003 long.
  e.body = std::string(5001, 'b');
  auto doc = nlohmann::json::parse(mailLogLine(e, 0));
  EXPECT_EQ(doc["body"], std::string(5000, 'b') + "...");
  // A cut through a multi-byte character is written as U+FFFD, never as invalid UTF-8.
  e.body = std::string(4999, 'c') + "中";
  // The limit counts bytes. The last character takes three, so after 4999 letters only its first
  // byte fits, and that fragment is replaced.
  doc = nlohmann::json::parse(mailLogLine(e, 0));
  EXPECT_EQ(doc["body"], std::string(4999, 'c') + "\xef\xbf\xbd...");
}

TEST(MailLog, FilesAndModes) {
  setenv("TZ", "UTC", 1);
  tzset();
  char tmpl[] = "/tmp/tilvar-maillog.XXXXXX";
  std::string root = mkdtemp(tmpl);
  MailLogEntry e{"to@x", "s", "b", true, "", "admin_test", 0};
  writeMailLog(root, e, 1767225599);
  // The same entry is written twice to show that the file is extended, not overwritten.
  writeMailLog(root, e, 1767225599);
  std::string file = root + "/cache/mail_log/2025-12-31.log";
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), mailLogLine(e, 1767225599) + mailLogLine(e, 1767225599));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode then holds under any mask: with 022 the file is 0644, with 077 it is 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(mailLogDir(""), "./cache/mail_log");
  EXPECT_EQ(mailLogDir("/srv/app"), "/srv/app/cache/mail_log");
  // An unwritable place is ignored without a word: no output, nothing created, no exception.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(writeMailLog("/proc/definitely/not/here", e, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists("/proc/definitely"));
  std::filesystem::remove_all(root);
}

TEST(MailSenders, BoundedQueueDropsWhenFull) {
  // One worker and room for two waiting jobs.
  MailSenderPool pool(1, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, open = false;
  std::atomic<int> ran{0};
  // This job occupies the worker until open is set. cv.wait releases mu while it sleeps, which
  // lets the main thread take the lock.
  ASSERT_TRUE(pool.Submit([&] {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    ++ran;
  }));
  // Once the single worker holds the first job, the queue takes exactly two more.
  {
    // Without this wait the first job might still be in the queue and take one of the two places,
    // and a later Submit would be refused too early.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; })) << "a full queue refuses";
  {
    // open is changed under the lock so that the worker cannot miss the wake-up between testing
    // the condition and going to sleep.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  pool.WaitIdle();
  // The three accepted jobs ran; the refused one was dropped and did not run later. WaitIdle also
  // ensures that no job still uses the locals captured by reference.
  EXPECT_EQ(ran.load(), 3);
  pool.Stop();
  // A stopped pool refuses work even though its queue is empty.
  EXPECT_FALSE(pool.Submit([] {}));
}
