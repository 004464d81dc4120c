/*
 * Keeps one process-wide flag, off at start; while it is off, testSwitch answers nullptr without
 * reading the environment.
 */
#include "platform/env/test_switches.h"

#include <atomic>
#include <cstdlib>

namespace platform::env {

namespace {
std::atomic<bool> enabled{false};
}

void EnableTestSwitches() { enabled.store(true); }

bool TestSwitchesEnabled() { return enabled.load(); }

const char* testSwitch(const char* name) { return enabled.load() ? std::getenv(name) : nullptr; }

}  // namespace platform::env
