/*
 * Sends one HTML mail and accounts for it. Both public senders end in sendMailHTMLWithConfig,
 * which checks the settings, takes a slot of the daily counter when asked, builds the message and
 * the SMTP request, sends, writes the log line and gives the slot back on failure. The counter
 * lives in process memory under its own mutex, and the test hooks sit under another. The clock is
 * read before the counter is locked, so the two mutexes are never held together.
 */
#include "notify/mail.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "notify/mail_log.h"
#include "platform/text/text.h"

namespace notify {

namespace {

using platform::text::TrimSpaceView;

constexpr std::size_t kBase64LineLength = 76;

// Guards the three hooks below. The clock and the port hook are called while it is held, so
// neither may call a hook setter or nowUnix, which would lock it a second time.
std::mutex g_hookMu;
std::function<std::int64_t()> g_clock;
std::optional<smtp::Timeouts> g_timeouts;
std::function<int(int)> g_dialPort;

std::int64_t nowUnix() {
  std::lock_guard lk(g_hookMu);
  return g_clock ? g_clock() : static_cast<std::int64_t>(std::time(nullptr));
}

smtp::Timeouts smtpTimeouts() {
  std::lock_guard lk(g_hookMu);
  return g_timeouts.value_or(smtp::Timeouts{});
}

std::string localDate(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The count belongs to the stored date alone. The initial empty date equals no real day, so the
// first check or count starts from zero.
struct DailyCounter {
  std::mutex mu;
  std::string date;
  std::int64_t count = 0;
} g_daily;

smtp::Request baseRequest(const MailConfig& s, int port, const std::string& to, std::string message) {
  smtp::Request r;
  r.host = s.smtp_host;
  r.port = port;
  {
    // This scope has to close before smtpTimeouts() below, which takes the same non-recursive
    // mutex.
    std::lock_guard lk(g_hookMu);
    if (g_dialPort) r.port = g_dialPort(port);
  }
  r.user = s.smtp_user;
  r.pass = s.smtp_pass;
  r.from = s.from_email;
  r.to = {to};
  r.message = std::move(message);
  r.timeouts = smtpTimeouts();
  return r;
}

// Port 465: TLS from the first byte.
platform::Result<void> sendMailTLS(smtp::Request r) {
  r.security = smtp::Security::ImplicitTLS;
  return smtp::Send(r);
}

// Other ports: STARTTLS is required on 587, every other port stays unencrypted.
platform::Result<void> sendMailPlain(smtp::Request r, int port) {
  // Decides by the configured port passed in, as r.port may already hold the one the dial hook
  // chose.
  r.security = port == 587 ? smtp::Security::StartTLS : smtp::Security::Plain;
  return smtp::Send(r);
}

}  // namespace

std::string composeMailMessage(const MailConfig& s, const std::string& to, const std::string& subject,
                               const std::string& htmlBody) {
  std::string name(TrimSpaceView(s.from_name));
  // A line break in the display name would start a header of its own.
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  // A name "Ops" with address a@b gives "Ops <a@b>"; a blank name gives the bare address.
  std::string from = name.empty() ? s.from_email : name + " <" + s.from_email + ">";
  std::string msg;
  // Base64 turns 3 bytes into 4, and 256 bytes are added for the headers: a 3000-byte body
  // reserves 4256. This is only a hint, the string still grows if it needs more.
  msg.reserve(htmlBody.size() * 4 / 3 + 256);
  msg += "From: " + from + "\r\n";
  msg += "To: " + to + "\r\n";
  // Encoding keeps line breaks and non-ASCII bytes of the subject out of the header line.
  msg += "Subject: =?UTF-8?B?" + platform::crypto::base64StdEncode(subject) + "?=\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  // SMTP lines may not exceed 998 bytes (strict relays refuse such mail), so the base64 body
  // is folded into 76-character lines as MIME asks; decoders ignore the line breaks.
  std::string body = platform::crypto::base64StdEncode(htmlBody);
  // A 100-byte body encodes to 136 characters, folded into lines of 76 and 60. The break goes
  // before each line except the first, so none trails; append stops at the end of the string by
  // itself.
  for (std::size_t i = 0; i < body.size(); i += kBase64LineLength) {
    if (i > 0) msg += "\r\n";
    msg.append(body, i, kBase64LineLength);
  }
  return msg;
}

// Takes no slot, so the answer may be outdated once the lock is released; reserveDailySlot is the
// one to use before a send.
bool checkDailyLimit(const MailEnv& merged) {
  std::int64_t limit = merged.mail.daily_limit_alert;
  if (limit <= 0) limit = 180;
  std::string today = localDate(nowUnix());
  std::lock_guard lk(g_daily.mu);
  if (g_daily.date != today) {
    g_daily.date = today;
    g_daily.count = 0;
  }
  return g_daily.count < limit;
}

// With a limit of 2, two calls on one day return the date and the third returns nullopt, until a
// slot is released or the local date changes.
std::optional<std::string> reserveDailySlot(const MailEnv& merged) {
  std::int64_t limit = merged.mail.daily_limit_alert;
  if (limit <= 0) limit = 180;
  std::string today = localDate(nowUnix());
  std::lock_guard lk(g_daily.mu);
  if (g_daily.date != today) {
    g_daily.date = today;
    g_daily.count = 0;
  }
  if (g_daily.count >= limit) return std::nullopt;
  ++g_daily.count;
  return today;
}

void releaseDailySlot(const std::string& date) {
  std::lock_guard lk(g_daily.mu);
  // After a rollover the count belongs to another day, and lowering it would grant that day an
  // extra mail. The test against zero keeps the count from going negative after a reset.
  if (g_daily.date == date && g_daily.count > 0) --g_daily.count;
}

void incDailyCount() {
  std::string today = localDate(nowUnix());
  std::lock_guard lk(g_daily.mu);
  if (g_daily.date != today) {
    g_daily.date = today;
    g_daily.count = 0;
  }
  ++g_daily.count;
}

platform::Result<void> sendMailHTMLWithConfig(const MailConfig& settings, const std::string& to,
                                              const std::string& subject, const std::string& htmlBody,
                                              const std::string& mailType, std::int64_t relatedID, bool needsEnabled,
                                              bool countsDaily) {
  auto env = currentMailEnv();
  if (!env) return platform::fail("config not loaded");
  if (needsEnabled && !env->mail.enable) return platform::fail("mail disabled");
  if (settings.smtp_host.empty() || settings.from_email.empty() || TrimSpaceView(to).empty()) {
    return platform::fail("mail not configured");
  }
  std::optional<std::string> slot;
  if (countsDaily) {
    // Reserved after the other refusals, so a mail they turn away uses no slot. The limit comes
    // from the loaded configuration, not from the settings passed in.
    slot = reserveDailySlot(*env);
    if (!slot) return platform::fail("daily mail limit reached");
  }

  // Zero or negative means 465. The cap applies before the narrowing to int, so 5000000000 becomes
  // 1073741824 instead of wrapping to some other port.
  int port = settings.smtp_port <= 0 ? 465 : static_cast<int>(std::min<std::int64_t>(settings.smtp_port, 1 << 30));
  auto req = baseRequest(settings, port, to, composeMailMessage(settings, to, subject, htmlBody));
  auto sent = port == 465 ? sendMailTLS(std::move(req)) : sendMailPlain(std::move(req), port);

  MailLogEntry entry{to, subject, htmlBody, sent.has_value(), sent ? "" : sent.error().message, mailType, relatedID};
  writeMailLog(env->projectRoot, entry, nowUnix());
  // The slot stays taken while the send runs, so concurrent senders count it; only a failure
  // returns it.
  if (slot && !sent) releaseDailySlot(*slot);
  return sent;
}

platform::Result<void> SendMailHTML(const std::string& to, const std::string& subject, const std::string& htmlBody,
                                    const std::string& mailType, std::int64_t relatedID) {
  // Checked here because the settings handed on come from this copy; the callee fetches its own
  // for the limit and the log directory.
  auto env = currentMailEnv();
  if (!env || !env->mail.enable) return platform::fail("mail disabled");
  return sendMailHTMLWithConfig(env->mail, to, subject, htmlBody, mailType, relatedID, true, true);
}

bool MailAlertsEnabled() {
  auto env = currentMailEnv();
  return env && env->mail.enable && !TrimSpaceView(env->mail.smtp_host).empty() &&
         !TrimSpaceView(env->mail.from_email).empty();
}

// A loaded configuration is still required, since the callee takes the project root for the log
// from it.
platform::Result<void> SendAdminTestMail(const std::optional<MailConfig>& settings, const std::string& to,
                                         const std::string& subject, const std::string& htmlBody) {
  if (!settings) return platform::fail("mail not configured");
  return sendMailHTMLWithConfig(*settings, to, subject, htmlBody, "admin_test", 0, false, false);
}

void setMailClockForTesting(std::function<std::int64_t()> clock) {
  std::lock_guard lk(g_hookMu);
  g_clock = std::move(clock);
}

void setSMTPTimeoutsForTesting(std::optional<smtp::Timeouts> t) {
  std::lock_guard lk(g_hookMu);
  // nullopt brings back the default smtp::Timeouts.
  g_timeouts = t;
}

void setSMTPDialPortForTesting(std::function<int(int)> dialPort) {
  std::lock_guard lk(g_hookMu);
  g_dialPort = std::move(dialPort);
}

void resetDailyCountForTesting() {
  std::lock_guard lk(g_daily.mu);
  g_daily.date.clear();
  g_daily.count = 0;
}

}  // namespace notify
