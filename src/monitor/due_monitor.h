#pragma once
// One due row of the scheduler (tl_monitors columns, the owner's alert columns and DingTalk
// channel) as a typed record, read once at the edge and handed on to the probe and the report.
#include <cstdint>
#include <string>

#include "monitor/probe.h"
#include "platform/db/value.h"

namespace monitor {

struct DueMonitor {
  int64_t id = 0;
  int64_t userID = 0;
  std::string name;
  std::string url;
  std::string method;
  int64_t intervalSec = 0;
  int timeoutSec = 0;
  int expectedStatus = 0;
  bool followRedirects = false;  // follow_redirects exactly 1
  ProbeHeaders customHeaders;    // none when the column is missing or not a JSON object of strings
  int64_t nodeNextCheckAt = 0;

  // The owner.
  std::string email;
  std::string alertEmail;
  bool alertEnabled = false;      // alert_enabled exactly 1
  bool notifyOnRecovery = false;  // notify_on_recovery exactly 1

  // The owner's DingTalk channel; all empty or 0 without one.
  bool dingTalkEnabled = false;  // dingtalk_enabled exactly 1
  std::string dingTalkWebhook;
  std::string dingTalkSecret;
};

// Reads the row's columns once, with the tolerant conversions (a missing column is empty or 0).
DueMonitor dueMonitorFromRow(const platform::db::Row& row);

}  // namespace monitor
