#pragma once
// The tier of this build ("Free") and its limits; every edition-dependent limit
// and feature flag is read from here.
#include <cstdint>

namespace core {

inline constexpr const char* kEditionName = "Free";
inline constexpr const char* kEditionSlug = "free";

constexpr bool EditionIsPro() { return false; }
constexpr bool EditionHasDingTalk() { return true; }
constexpr bool EditionHasReports() { return false; }
constexpr bool EditionHasShareReport() { return false; }
constexpr bool EditionHasBatchOps() { return false; }
constexpr bool EditionHasProbeAgent() { return false; }

// Per-user monitor quota: n when 1 <= n <= 10, else 10.
constexpr std::int64_t CapMaxMonitors(std::int64_t n) { return n >= 1 && n <= 10 ? n : 10; }
// Shortest check interval: at least 300 seconds.
constexpr std::int64_t EffectiveMinIntervalSec(std::int64_t n) { return n >= 300 ? n : 300; }
// Check-log retention: n when 1 <= n <= 30, else 30 days.
constexpr std::int64_t EffectiveLogRetentionDays(std::int64_t n) { return n >= 1 && n <= 30 ? n : 30; }

}  // namespace core
