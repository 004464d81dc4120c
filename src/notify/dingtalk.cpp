/*
 * Delivers DingTalk alerts through a bounded pool of background senders and counts them per user
 * and local day. The Notify functions screen out disabled or blank targets, then either hand a
 * first down alert to the aggregator or build the text and dispatch it. A dispatched list becomes
 * one pool task, which for each message reserves a daily slot, sends, and returns the slot on
 * failure. The counter is shared by all senders behind one mutex, which is not held during a send.
 */
#include "notify/dingtalk.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "notify/dingtalk_aggregate.h"
#include "platform/text/text.h"
#include "platform/log/log.h"
#include "platform/thread/task_pool.h"

namespace notify {


namespace {

// Holds the counts of a single day: date says which day they belong to, and mu guards both fields.
// The date starts empty, so the first rollover sets it.
struct DailyCounter {
  std::mutex mu;
  std::string date;
  std::map<int64_t, int64_t> counts;
};

DailyCounter& dailyCounter() {
  static auto* c = new DailyCounter;  // never destroyed: tasks may outlive static destruction
  return *c;
}

// A few senders and a bounded queue: a burst of alerts or a hanging robot never piles up one
// thread per message.
platform::thread::TaskPool& dispatchTasks() {
  // Like the counter, the pool is never destroyed, so code running during process exit can still
  // reach it.
  static auto* g = new platform::thread::TaskPool(kDingTalkSenders, kDingTalkQueueLimit);
  return *g;
}

// Uses localtime_r, which fills the caller's tm, because several senders may get here at once. The
// result is ten characters plus the terminator, which fits the buffer.
std::string localDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The caller must hold c.mu. The day changes lazily, on the next access after midnight, and counts
// are dropped for all users together. The test is for a different date, so a clock set back to an
// earlier day clears them too.
void rollOverLocked(DailyCounter& c) {
  std::string today = localDate();
  if (c.date != today) {
    c.date = today;
    c.counts.clear();
  }
}

// Whether the worker's alert operations should do anything at all.
bool notifyAllowed(const std::string& webhook) {
  // An early filter that saves building or holding an alert nobody will get. SendDingTalkMessage
  // checks the settings again, since they may change while a message waits.
  DingTalkEnv env = dingTalkEnv();
  return env.loaded && env.dingtalk.enabled && !isBlank(webhook);
}

}  // namespace

// Takes no slot, so the answer may be outdated by the time the caller acts on it. A limit of 0
// gives false for everyone.
bool checkDingTalkDailyLimit(int64_t userID) {
  int64_t limit = dingTalkConfig().daily_limit_alert;
  auto& c = dailyCounter();
  std::lock_guard lk(c.mu);
  rollOverLocked(c);
  auto it = c.counts.find(userID);
  return (it == c.counts.end() ? 0 : it->second) < limit;
}

// With a limit of 3 and 2 already counted, the call raises the count to 3 and returns the date;
// the next call gets nullopt until the day changes or a slot is released.
std::optional<std::string> reserveDingTalkDailySlot(int64_t userID) {
  int64_t limit = dingTalkConfig().daily_limit_alert;
  auto& c = dailyCounter();
  std::lock_guard lk(c.mu);
  rollOverLocked(c);
  int64_t& n = c.counts[userID];
  if (n >= limit) return std::nullopt;
  ++n;
  return c.date;
}

void releaseDingTalkDailySlot(int64_t userID, const std::string& date) {
  auto& c = dailyCounter();
  std::lock_guard lk(c.mu);
  // The slot was taken on a day whose counts are already gone. Decrementing now would give back a
  // slot that belongs to the new day.
  if (c.date != date) return;
  auto it = c.counts.find(userID);
  if (it != c.counts.end() && it->second > 0) --it->second;
}

// Counts without looking at the limit, so the total may pass it; reserveDingTalkDailySlot then
// refuses because it tests for greater or equal.
void incDingTalkDailyCount(int64_t userID) {
  auto& c = dailyCounter();
  std::lock_guard lk(c.mu);
  rollOverLocked(c);
  ++c.counts[userID];
}

// Settings are checked first, then the webhook, then the secret, and the first failure is returned
// before anything is sent. The daily limit is not applied here; sendUnderDailyLimit does that for
// dispatched messages.
platform::Result<void> SendDingTalkMessage(const std::string& webhook, const std::string& secret,
                                           const std::string& title, const std::string& text, bool atAll,
                                           const std::string& actionURL, const std::string& actionBtn) {
  DingTalkEnv env = dingTalkEnv();
  if (!env.loaded || !env.dingtalk.enabled) return platform::fail("dingtalk alerts disabled");
  if (auto ok = validateDingTalkWebhookWith(webhook, env.dingtalk); !ok) return ok;
  if (auto ok = ValidateDingTalkSecret(secret); !ok) return ok;
  return sendDingTalkOnce(webhook, secret, false, title, text, atAll, actionURL, actionBtn);
}

namespace {

void sendUnderDailyLimit(const DingTalkDispatch& m) {
  // The slot is taken before the request, not after it, so two senders working for one user cannot
  // both use the last one.
  auto slot = reserveDingTalkDailySlot(m.userID);
  if (!slot) {
    if (dingTalkEnv().debug)
      platform::log::printf("[dingtalk] daily limit user={} monitor={}", m.userID, m.monitorID);
    return;
  }
  auto sent = SendDingTalkMessage(m.webhook, m.secret, m.title, m.text, m.atAll, m.actionURL, m.actionBtn);
  if (!sent) {
    releaseDingTalkDailySlot(m.userID, *slot);
    if (dingTalkEnv().debug)
      platform::log::printf("[dingtalk] {} id={} user={}: {}", m.kind, m.monitorID, m.userID, sent.error().message);
  }
}

}  // namespace

void dispatchDingTalkInOrder(std::vector<DingTalkDispatch> messages) {
  if (messages.empty()) return;
  // Shared ownership lets the queued task and the drop logging below read the same list, whichever
  // of them finishes last.
  auto shared = std::make_shared<const std::vector<DingTalkDispatch>>(std::move(messages));
  // The whole list takes one place in the queue however many messages it has. If the task is
  // dropped, all of them are lost together, but no daily slot is used, since slots are taken
  // inside the task.
  auto posted = dispatchTasks().Post([shared] {
    for (const auto& m : *shared) sendUnderDailyLimit(m);
  });
  if (posted == platform::thread::TaskPool::Posted::Dropped && dingTalkEnv().debug) {
    for (const auto& m : *shared)
      platform::log::printf("[dingtalk] {} id={} user={}: {}", m.kind, m.monitorID, m.userID, "send queue full");
  }
}

void dispatchDingTalk(int64_t userID, const std::string& webhook, const std::string& secret, int64_t monitorID,
                      const std::string& kind, const std::string& title, const std::string& text, bool atAll,
                      const std::string& actionURL, const std::string& actionBtn) {
  dispatchDingTalkInOrder({DingTalkDispatch{userID, webhook, secret, monitorID, kind, title, text, atAll, actionURL,
                                            actionBtn}});
}

// Sees just what has been posted to the pool. Alerts still held by the aggregator must be flushed
// first to be covered by the wait.
bool WaitDingTalkIdle(std::chrono::steady_clock::time_point deadline) {
  return dispatchTasks().WaitIdle(deadline);
}

void NotifyMonitorDownDingTalk(int64_t userID, const std::string& webhook, const std::string& secret,
                               const std::string& name, const std::string& url, const std::string& probeLabel,
                               int expected, int actual, const std::string& errorType,
                               const std::string& detailURL, int64_t monitorID) {
  // No text is built here: whether the alert goes out alone or merged with others is decided by
  // the aggregator.
  if (!notifyAllowed(webhook)) return;
  enqueueDingTalkDownAlert(userID, webhook, secret, name, url, probeLabel, expected, actual, errorType,
                           detailURL, monitorID);
}

void NotifyMonitorDownReminderDingTalk(int64_t userID, const std::string& webhook, const std::string& secret,
                                       const std::string& name, const std::string& url,
                                       const std::string& probeLabel, int expected, int actual,
                                       const std::string& errorType, const std::string& detailURL,
                                       int64_t monitorID, int reminderNo) {
  if (!notifyAllowed(webhook)) return;
  auto [title, text] =
      buildMonitorDownDingTalkMarkdown(name, url, probeLabel, expected, actual, reminderNo, errorType, detailURL);
  // A reminder never overtakes the first alert: when that is still held for aggregation, its
  // bucket goes out first, on the same sender.
  std::vector<DingTalkDispatch> out = dingTalkAggregator().TakeHeldFor(userID, webhook, monitorID);
  // Reminders skip the aggregation window and do not mention the whole group. Held messages and
  // reminder travel in one list, because separate tasks could be run by different senders and
  // arrive swapped.
  out.push_back(DingTalkDispatch{userID, webhook, secret, monitorID, "down reminder", title, text, false, detailURL, ""});
  dispatchDingTalkInOrder(std::move(out));
}

void NotifyMonitorRecoveryDingTalk(int64_t userID, const std::string& webhook, const std::string& secret,
                                   const std::string& name, const std::string& probeLabel,
                                   const std::string& detailURL, int responseMs, int64_t monitorID) {
  if (!notifyAllowed(webhook)) return;
  auto [title, text] = buildMonitorRecoveryDingTalkMarkdown(name, probeLabel, detailURL, responseMs);
  dispatchDingTalk(userID, webhook, secret, monitorID, "recovery", title, text, false, detailURL, "");
}

}  // namespace notify
