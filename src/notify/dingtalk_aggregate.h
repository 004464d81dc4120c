#pragma once
// First down alerts of one user and webhook are gathered for aggregate_window_sec and sent as one
// message when two or more arrived (DingTalk rate-limits robots). One timer thread serves every group.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/dingtalk.h"

namespace notify {

struct dingTalkAggItem {
  int64_t MonitorID = 0;
  std::string Name;
  std::string URL;
  std::string ProbeLabel;
  int Expected = 0;
  int Actual = 0;
  std::string ErrorType;
  std::string DetailURL;
};

struct DingTalkAggregatedMessage {
  std::string title;
  std::string text;
  std::string actionURL;
  std::string actionBtn;
};

// "%d|%s" of the user id and the trimmed webhook.
std::string dingTalkAggregateBucketKey(int64_t userID, const std::string& webhook);
DingTalkAggregatedMessage buildAggregatedDownDingTalkMarkdown(const std::vector<dingTalkAggItem>& items);
std::string userMonitorsListURL();

// The single down message (first-alert form), ready for dispatch.
DingTalkDispatch dingTalkDownImmediateMessage(int64_t userID, const std::string& webhook, const std::string& secret,
                                              const std::string& name, const std::string& url,
                                              const std::string& probeLabel, int expected, int actual,
                                              const std::string& errorType, const std::string& detailURL,
                                              int64_t monitorID);
// The single down message (first-alert form), dispatched at once.
void sendDingTalkDownImmediate(int64_t userID, const std::string& webhook, const std::string& secret,
                               const std::string& name, const std::string& url, const std::string& probeLabel,
                               int expected, int actual, const std::string& errorType,
                               const std::string& detailURL, int64_t monitorID);

class DingTalkAggregator {
 public:
  DingTalkAggregator() = default;
  DingTalkAggregator(const DingTalkAggregator&) = delete;
  DingTalkAggregator& operator=(const DingTalkAggregator&) = delete;
  ~DingTalkAggregator();  // stops the timer; alerts still held are dropped

  // Sends at once when the window is 0 or less (or after FlushPending), else adds to the bucket,
  // opening it (and its deadline) on the first alert.
  void Enqueue(int64_t userID, const std::string& webhook, const std::string& secret, const std::string& name,
               const std::string& url, const std::string& probeLabel, int expected, int actual,
               const std::string& errorType, const std::string& detailURL, int64_t monitorID);
  // Sends what the bucket holds; nothing when it is gone.
  void Flush(const std::string& key);
  // When the open bucket of (user, webhook) holds a first alert of the monitor, removes the bucket
  // and gives the message it would have sent; otherwise nothing.
  std::vector<DingTalkDispatch> TakeHeldFor(int64_t userID, const std::string& webhook, int64_t monitorID);
  // Shutdown: stops the timer and hands every bucket to dispatch now. Later alerts go out at once.
  void FlushPending();
  size_t PendingBuckets();

 private:
  struct Bucket {
    int64_t userID = 0;
    std::string webhook;
    std::string secret;
    std::vector<dingTalkAggItem> items;
    std::chrono::steady_clock::time_point due;
  };
  void timerLoop();
  void stopTimer();
  static void send(Bucket b);
  static std::vector<DingTalkDispatch> messagesFor(const Bucket& b);

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Bucket> buckets_;
  std::thread timer_;
  bool stopping_ = false;
  bool closed_ = false;
};

// The process-wide aggregator used by the alert operations.
DingTalkAggregator& dingTalkAggregator();
void enqueueDingTalkDownAlert(int64_t userID, const std::string& webhook, const std::string& secret,
                              const std::string& name, const std::string& url, const std::string& probeLabel,
                              int expected, int actual, const std::string& errorType, const std::string& detailURL,
                              int64_t monitorID);
void flushDingTalkAggregateBucket(const std::string& key);

// On SIGTERM/SIGINT, after the worker has stopped: sends the alerts still gathered and waits for
// every DingTalk message in flight until the deadline; requests still running then are abandoned.
// True when everything finished in time.
bool FlushPendingDingTalkAlerts(std::chrono::steady_clock::time_point deadline);

}  // namespace notify
