#pragma once
// DingTalk group-robot delivery: the alert operations the worker calls,
// the per-user daily limit and the background dispatch of messages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notify/dingtalk_client.h"
#include "notify/dingtalk_messages.h"
#include "notify/dingtalk_settings.h"
#include "notify/dingtalk_webhook.h"
#include "platform/result.h"

namespace notify {

// Checks and sends one message now, in the caller's thread.
platform::Result<void> SendDingTalkMessage(const std::string& webhook, const std::string& secret,
                                           const std::string& title, const std::string& text, bool atAll,
                                           const std::string& actionURL, const std::string& actionBtn);


// Alert operations of the worker. They return at once; delivery runs in background tasks.
// The first down alert is gathered per (user, webhook) for aggregate_window_sec.
void NotifyMonitorDownDingTalk(int64_t userID, const std::string& webhook, const std::string& secret,
                               const std::string& name, const std::string& url, const std::string& probeLabel,
                               int expected, int actual, const std::string& errorType,
                               const std::string& detailURL, int64_t monitorID);
void NotifyMonitorDownReminderDingTalk(int64_t userID, const std::string& webhook, const std::string& secret,
                                       const std::string& name, const std::string& url,
                                       const std::string& probeLabel, int expected, int actual,
                                       const std::string& errorType, const std::string& detailURL,
                                       int64_t monitorID, int reminderNo);
void NotifyMonitorRecoveryDingTalk(int64_t userID, const std::string& webhook, const std::string& secret,
                                   const std::string& name, const std::string& probeLabel,
                                   const std::string& detailURL, int responseMs, int64_t monitorID);

// Background senders of dispatched messages and the most messages waiting for one.
inline constexpr size_t kDingTalkSenders = 8;
inline constexpr size_t kDingTalkQueueLimit = 2000;

// Queues one message for a background sender, which sends it under the user's daily limit. A
// full queue drops it (logged in debug mode).
void dispatchDingTalk(int64_t userID, const std::string& webhook, const std::string& secret, int64_t monitorID,
                      const std::string& kind, const std::string& title, const std::string& text, bool atAll,
                      const std::string& actionURL, const std::string& actionBtn);

// One message as dispatchDingTalk takes it.
struct DingTalkDispatch {
  int64_t userID = 0;
  std::string webhook;
  std::string secret;
  int64_t monitorID = 0;
  std::string kind;
  std::string title;
  std::string text;
  bool atAll = false;
  std::string actionURL;
  std::string actionBtn;
};
// The messages go to one sender, which sends them one after another: they reach the robot in
// this order. Each is counted against the daily limit on its own.
void dispatchDingTalkInOrder(std::vector<DingTalkDispatch> messages);

// Daily counter per user (local date).
bool checkDingTalkDailyLimit(int64_t userID);
void incDingTalkDailyCount(int64_t userID);
// Check and count in one step (concurrent sends cannot overshoot the limit): the local date the
// slot was taken on, or nullopt at the limit. A failed send hands it back.
std::optional<std::string> reserveDingTalkDailySlot(int64_t userID);
void releaseDingTalkDailySlot(int64_t userID, const std::string& date);

// Waits until every dispatched message has finished or the deadline passes; true when all finished.
bool WaitDingTalkIdle(std::chrono::steady_clock::time_point deadline);

}  // namespace notify
