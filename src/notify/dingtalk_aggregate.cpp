/*
 * Gathers first down alerts per user and webhook for a short window, then sends each group as one
 * message. Enqueue puts an alert into a bucket, and a timer thread, started on demand, flushes
 * buckets when they fall due; a reminder or the shutdown path can take them earlier. Buckets and
 * flags are guarded by one mutex, and buckets are moved out under it and dispatched after it is
 * released. At shutdown, FlushPendingDingTalkAlerts empties the buckets before it waits for the
 * senders.
 */
#include "notify/dingtalk_aggregate.h"

#include <algorithm>

#include <fmt/format.h>

#include "notify/dingtalk.h"
#include "platform/text/text.h"
#include "platform/thread/thread_start.h"

namespace notify {


namespace {
// Sites described in full in a merged message; the remaining ones appear as a number.
constexpr size_t kMaxListed = 8;
}

// Trimming makes webhooks that differ in outer whitespace share a bucket. The secret is not part
// of the key, so a bucket keeps the one that came with its first alert.
std::string dingTalkAggregateBucketKey(int64_t userID, const std::string& webhook) {
  return fmt::format("{}|{}", userID, platform::text::TrimSpace(webhook));
}

std::string userMonitorsListURL() { return dingTalkSiteURL() + "/user/monitors"; }

// With 11 items the title says 11, eight are listed and the closing line mentions the other 3. The
// settings are read when the message is built, which may be later than when the alerts were
// gathered.
DingTalkAggregatedMessage buildAggregatedDownDingTalkMarkdown(const std::vector<dingTalkAggItem>& items) {
  core::DingTalkConfig cfg = dingTalkConfig();
  const size_t n = items.size();
  // Affects the wording alone. The setting may have been switched to 0 while alerts were held, and
  // the text still needs a positive number of seconds.
  int64_t window = cfg.aggregate_window_sec > 0 ? cfg.aggregate_window_sec : 60;
  bool card = dingTalkIsActionCard(cfg.message_format);

  DingTalkAggregatedMessage m;
  m.title = fmt::format("{} · {} 个监控异常", dingTalkSiteName(), n);
  m.text = fmt::format("#### 🔴 监控异常（{} 个站点）\n\n", n);
  m.text += fmt::format("> {} 秒内检测到 **{}** 个站点探测失败，已合并为一条告警（避免钉钉限流）。\n\n---\n\n", window, n);
  size_t shown = std::min(n, kMaxListed);
  for (size_t i = 0; i < shown; ++i) {
    const auto& it = items[i];
    std::string name = it.Name;
    if (!isBlank(it.ProbeLabel)) name += " · " + it.ProbeLabel;
    m.text += fmt::format("**{}. {}**\n\n", i + 1, name);
    m.text += dingTalkRow("URL", it.URL) + "\n\n";
    m.text += dingTalkRow("期望 / 实际", fmt::format("{} / {}", it.Expected, it.Actual)) + "\n\n";
    m.text += dingTalkRow("错误类型", dingTalkErrorTypeLabel(it.ErrorType)) + "\n\n";
    // An action card leaves out the link per site; its button leads to the list of all monitors
    // instead.
    if (!isBlank(it.DetailURL) && !card) m.text += fmt::format("[查看详情]({})\n\n", it.DetailURL);
    // Separates entries, so none follows the last one shown.
    if (i + 1 < shown) m.text += "---\n\n";
  }
  if (n > kMaxListed) m.text += fmt::format("\n… 另有 {} 个监控项异常，请进入控制台查看\n\n", n - kMaxListed);
  m.text += dingTalkRow("时间", dingTalkTimeStr());
  m.text += dingTalkSiteFooter();
  m.actionURL = userMonitorsListURL();
  m.actionBtn = "查看全部监控";
  return m;
}

void sendDingTalkDownImmediate(int64_t userID, const std::string& webhook, const std::string& secret,
                               const std::string& name, const std::string& url, const std::string& probeLabel,
                               int expected, int actual, const std::string& errorType,
                               const std::string& detailURL, int64_t monitorID) {
  dispatchDingTalkInOrder({dingTalkDownImmediateMessage(userID, webhook, secret, name, url, probeLabel, expected,
                                                        actual, errorType, detailURL, monitorID)});
}

// Builds the message for a lone alert without sending it. The reminder number 1 selects the text
// of a first alert, and the mention-all setting is read at this moment.
DingTalkDispatch dingTalkDownImmediateMessage(int64_t userID, const std::string& webhook, const std::string& secret,
                                              const std::string& name, const std::string& url,
                                              const std::string& probeLabel, int expected, int actual,
                                              const std::string& errorType, const std::string& detailURL,
                                              int64_t monitorID) {
  auto [title, text] =
      buildMonitorDownDingTalkMarkdown(name, url, probeLabel, expected, actual, 1, errorType, detailURL);
  return DingTalkDispatch{userID, webhook, secret, monitorID, "monitor down", title, text,
                          dingTalkConfig().at_all_on_down, detailURL, ""};
}

// Stops the timer thread but does not send buckets still held; FlushPending has to be called
// beforehand for that.
DingTalkAggregator::~DingTalkAggregator() { stopTimer(); }

// Moves the thread handle out under the lock, so a second call finds nothing to join and returns.
// The join must happen after the lock is released, because timerLoop needs mu_ to wake up and see
// stopping_.
void DingTalkAggregator::stopTimer() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    t = std::move(timer_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

// An alert ends up in one of three ways: held in a bucket for the timer, sent at once with all
// held buckets when no timer can run, or sent alone when the window is not positive or the
// aggregator is closed.
void DingTalkAggregator::Enqueue(int64_t userID, const std::string& webhook, const std::string& secret,
                                 const std::string& name, const std::string& url, const std::string& probeLabel,
                                 int expected, int actual, const std::string& errorType,
                                 const std::string& detailURL, int64_t monitorID) {
  int64_t window = dingTalkConfig().aggregate_window_sec;
  std::vector<Bucket> untimed;
  {
    std::lock_guard lk(mu_);
    if (window > 0 && !closed_) {
      std::string key = dingTalkAggregateBucketKey(userID, webhook);
      auto it = buckets_.find(key);
      if (it == buckets_.end()) {
        Bucket b;
        b.userID = userID;
        b.webhook = webhook;
        b.secret = secret;
        // The deadline runs from the first alert; later ones do not move it.
        b.due = std::chrono::steady_clock::now() + std::chrono::seconds(window);
        it = buckets_.emplace(key, std::move(b)).first;
        if (!timer_.joinable()) {
          // Cleared before the thread starts, because a flag left set by an earlier stop would end
          // the new loop immediately.
          stopping_ = false;
          // The new thread blocks on mu_ until this function lets go, so it first looks at the
          // buckets after the alert has been added. If starting fails, timer_ stays empty and the
          // next alert, finding no bucket, tries again.
          if (auto t = platform::thread::tryStart([this] { timerLoop(); })) timer_ = std::move(*t);
        }
        // The timer may be waiting without a deadline or for a later bucket, so it has to work out
        // its next wake-up again.
        wake_.notify_all();
      }
      it->second.items.push_back(
          dingTalkAggItem{monitorID, name, url, probeLabel, expected, actual, errorType, detailURL});
      if (timer_.joinable()) return;
      // No timer could be started: nothing would ever flush the buckets, so they go out now.
      for (auto& [k, b] : buckets_) untimed.push_back(std::move(b));
      buckets_.clear();
    }
  }
  if (!untimed.empty()) {
    // Sending happens outside the lock. The current alert is already among these buckets, so
    // falling through to the direct send below would deliver it twice.
    for (auto& b : untimed) send(std::move(b));
    return;
  }
  sendDingTalkDownImmediate(userID, webhook, secret, name, url, probeLabel, expected, actual, errorType,
                            detailURL, monitorID);
}

// Holds mu_ except while waiting or flushing. After each wait it starts over and recomputes
// everything, which covers spurious wake-ups, new buckets and buckets taken by someone else in the
// meantime.
void DingTalkAggregator::timerLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (buckets_.empty()) {
      wake_.wait(lk);
      continue;
    }
    // With buckets due in 10 and 25 seconds, the loop sleeps for 10, flushes the first and then
    // waits for the second.
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& [key, b] : buckets_) next = std::min(next, b.due);
    auto now = std::chrono::steady_clock::now();
    if (now < next) {
      wake_.wait_until(lk, next);
      continue;
    }
    // Keys are copied first because Flush locks mu_ itself and erases from the map, which can be
    // done neither under this lock nor during the iteration.
    std::vector<std::string> due;
    for (const auto& [key, b] : buckets_)
      if (b.due <= now) due.push_back(key);
    lk.unlock();
    for (const auto& key : due) Flush(key);
    lk.lock();
  }
}

// Does nothing when the bucket is already gone, for example because a reminder took it after the
// timer had noted its key. Removing it under the lock means a bucket is sent by one caller.
void DingTalkAggregator::Flush(const std::string& key) {
  Bucket b;
  {
    std::lock_guard lk(mu_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) return;
    b = std::move(it->second);
    buckets_.erase(it);
  }
  send(std::move(b));
}

// A bucket becomes at most one message: none if empty, the ordinary alert for a single item, and
// the merged text from two items up. It therefore uses one slot of the daily limit however many
// alerts it holds.
std::vector<DingTalkDispatch> DingTalkAggregator::messagesFor(const Bucket& b) {
  if (b.items.empty()) return {};
  if (b.items.size() == 1) {
    const auto& it = b.items.front();
    return {dingTalkDownImmediateMessage(b.userID, b.webhook, b.secret, it.Name, it.URL, it.ProbeLabel, it.Expected,
                                         it.Actual, it.ErrorType, it.DetailURL, it.MonitorID)};
  }
  auto m = buildAggregatedDownDingTalkMarkdown(b.items);
  // The first item's monitor id stands for the whole group; the dispatch code uses it in log
  // lines.
  return {DingTalkDispatch{b.userID, b.webhook, b.secret, b.items.front().MonitorID, "aggregate down", m.title, m.text,
                           dingTalkConfig().at_all_on_down, m.actionURL, m.actionBtn}};
}

void DingTalkAggregator::send(Bucket b) { dispatchDingTalkInOrder(messagesFor(b)); }

// Removes the entire bucket if it contains this monitor, including alerts of other monitors. The
// caller takes over the returned messages and must dispatch them, as nothing else will. A bucket
// without this monitor stays and keeps its deadline.
std::vector<DingTalkDispatch> DingTalkAggregator::TakeHeldFor(int64_t userID, const std::string& webhook,
                                                              int64_t monitorID) {
  Bucket b;
  {
    std::lock_guard lk(mu_);
    auto it = buckets_.find(dingTalkAggregateBucketKey(userID, webhook));
    if (it == buckets_.end()) return {};
    const auto& items = it->second.items;
    if (std::none_of(items.begin(), items.end(), [&](const dingTalkAggItem& i) { return i.MonitorID == monitorID; }))
      return {};
    b = std::move(it->second);
    buckets_.erase(it);
  }
  return messagesFor(b);
}

void DingTalkAggregator::FlushPending() {
  std::vector<Bucket> held;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that empties the buckets, so an alert arriving later goes out
    // directly rather than into a bucket with no timer.
    closed_ = true;
    for (auto& [key, b] : buckets_) held.push_back(std::move(b));
    buckets_.clear();
  }
  // Must run after the lock above is released, as stopTimer takes it again. The join also waits
  // for a flush in progress, so its messages have been handed to the pool before this function
  // goes on.
  stopTimer();
  // Queues the buckets by deadline, earliest first, instead of in the container's order.
  std::sort(held.begin(), held.end(), [](const Bucket& a, const Bucket& b) { return a.due < b.due; });
  for (auto& b : held) send(std::move(b));
}

// Counts groups, not alerts: three alerts for one user and webhook make one.
size_t DingTalkAggregator::PendingBuckets() {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

DingTalkAggregator& dingTalkAggregator() {
  static auto* a = new DingTalkAggregator;  // never destroyed: alert tasks may call it at exit
  return *a;
}

void enqueueDingTalkDownAlert(int64_t userID, const std::string& webhook, const std::string& secret,
                              const std::string& name, const std::string& url, const std::string& probeLabel,
                              int expected, int actual, const std::string& errorType, const std::string& detailURL,
                              int64_t monitorID) {
  dingTalkAggregator().Enqueue(userID, webhook, secret, name, url, probeLabel, expected, actual, errorType,
                               detailURL, monitorID);
}

void flushDingTalkAggregateBucket(const std::string& key) { dingTalkAggregator().Flush(key); }

// Flushing comes first because the wait covers just messages already posted to the pool. If the
// deadline passes, it calls abortDingTalkRequests and gives the tasks up to two more seconds. The
// result stays false even if they finish in that time.
bool FlushPendingDingTalkAlerts(std::chrono::steady_clock::time_point deadline) {
  dingTalkAggregator().FlushPending();
  if (WaitDingTalkIdle(deadline)) return true;
  abortDingTalkRequests(true);
  WaitDingTalkIdle(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return false;
}

}  // namespace notify
