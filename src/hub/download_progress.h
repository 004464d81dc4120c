#pragma once
// The fields every hub download status shares, and their JSON.
#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace hub {

// What every download status holds.
struct downloadProgress {
  std::string State;  // idle, running, done, error, and the feature's own ("" reads as idle)
  std::string Filename;
  int64_t Received = 0;
  int64_t Total = 0;
  int Percent = 0;
  int64_t SpeedBPS = 0;
  std::string Error;
  int64_t UpdatedAt = 0;

  // state, then the feature's own leading fields, then the rest ("filename" and "error" only when set).
  platform::json::OrderedJson progressJson(
      const platform::json::OrderedJson& lead = platform::json::OrderedJson::object()) const {
    platform::json::OrderedJson j;
    j["state"] = State;
    for (const auto& [k, v] : lead.items()) j[k] = v;
    if (!Filename.empty()) j["filename"] = Filename;
    j["received"] = Received;
    j["total"] = Total;
    j["percent"] = Percent;
    j["speed_bps"] = SpeedBPS;
    if (!Error.empty()) j["error"] = Error;
    j["updated_at"] = UpdatedAt;
    return j;
  }
};

}  // namespace hub
