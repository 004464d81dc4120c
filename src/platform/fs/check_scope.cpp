/*
 * Counts open scopes per thread and draws a number from a shared counter when the first one opens;
 * nested scopes keep that number.
 */
#include "platform/fs/check_scope.h"

#include <atomic>

namespace platform::fs {

namespace {

// Starts at 1 because 0 means no open scope.
std::atomic<std::uint64_t> g_nextEpoch{1};
thread_local int t_depth = 0;
thread_local std::uint64_t t_epoch = 0;

}  // namespace

CheckScope::CheckScope() {
  if (t_depth++ == 0) t_epoch = g_nextEpoch.fetch_add(1, std::memory_order_relaxed);
}

CheckScope::~CheckScope() {
  if (--t_depth == 0) t_epoch = 0;
}

std::uint64_t CheckEpoch() { return t_epoch; }

}  // namespace platform::fs
