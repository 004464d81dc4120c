#pragma once
// One short task (serving a request, rendering a page) reads the same settings and folders many
// times. Inside a check scope a cache that looked at the disk once may answer from memory for
// the rest of the scope: each of its files is checked once per task instead of once per read.
// Scopes nest; only the outermost one starts a new epoch. Per thread.
#include <cstdint>

namespace platform::fs {

class CheckScope {
 public:
  CheckScope();
  ~CheckScope();
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;
};

// The epoch of the open scope on this thread, unique across threads and time; 0 outside scopes
// (every read checks the disk again).
std::uint64_t CheckEpoch();

}  // namespace platform::fs
