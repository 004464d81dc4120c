#pragma once
// The body of a monitor create or update request: reading it (JSON, or form values when the
// body is empty) and validating it into the values that are stored.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config_types.h"
#include "platform/http/request.h"
#include "platform/result.h"

namespace user {

// Largest body read; a longer one is cut there and so fails to decode.
inline constexpr size_t kMonitorPayloadMaxBytes = 65536;
inline constexpr int kMonitorNameMaxBytes = 128;
inline constexpr int kMonitorTimeoutMaxSec = 60;

struct monitorPayload {
  std::string Name;
  std::string URL;
  std::string Method;  // "HEAD" or anything else (read as "GET")
  // The columns are 32-bit, so larger numbers are refused by the JSON reader.
  int IntervalSec = 0;
  int TimeoutSec = 0;
  int ExpectedStatus = 0;
  bool FollowRedirects = false;
  std::string ProbeNodeID;
  std::optional<std::vector<std::string>> ProbeNodeIDs;  // absent differs from empty

  // The selected ids and whether a selection was made.
  std::pair<std::vector<std::string>, bool> probeNodeSelection() const;
  std::vector<std::string> resolvedProbeNodeIDs() const;
};

platform::Result<monitorPayload> parseMonitorPayload(platform::http::Request& r);
std::vector<std::string> resolveMonitorPayloadProbeNodes(const monitorPayload& p);
// Normalises p in place; the error's text is the translated message to answer with.
// mc is the monitor section after its defaults; minIntervalSec the shortest interval.
platform::Result<void> validateMonitorPayload(monitorPayload& p, const core::MonitorConfig& mc,
                                              int64_t minIntervalSec);

}  // namespace user
