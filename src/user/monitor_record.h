#pragma once
// One tl_monitors row as a typed record, read once where the row leaves the database.
#include <cstdint>
#include <string>

#include "platform/db/value.h"
#include "platform/json/json.h"

namespace user {

struct MonitorRecord {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  std::string URL;
  std::string Method;
  int64_t IntervalSec = 0;
  int64_t TimeoutSec = 0;
  int64_t ExpectedStatus = 0;
  int64_t FollowRedirects = 0;  // 1 follow, 0 do not
  std::string CustomHeaders;    // "" when NULL
  std::string ProbeNodeID;
  std::string ProbeRegionCode;
  int64_t Status = 0;        // 0 deleted, 1 active, 2 paused
  int64_t CurrentState = 0;  // 0 no result yet, 1 up, 2 down
  int64_t LastStatusCode = 0;
  int64_t LastResponseMs = 0;
  std::string LastError;
  int64_t LastCheckedAt = 0;
  int64_t NextCheckAt = 0;
  int64_t ConsecutiveFailures = 0;
  int64_t DownAlertCount = 0;
  int64_t LastDownAlertAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// Numbers through the tolerant integer reading (missing or unreadable gives 0), text as stored.
MonitorRecord monitorRecordFromRow(const platform::db::Row& row);

// Every column under its column name: numbers as integers, text as text.
platform::json::Json monitorColumnsJSON(const MonitorRecord& m);

}  // namespace user
