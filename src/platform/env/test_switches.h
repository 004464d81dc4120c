#pragma once
// Environment switches that only a build made for tests obeys (TILVAR_TEST_CA_FILE,
// TILVAR_TEST_RESOLVE, TILVAR_TEST_RETRY_PAUSE_MS, TILVAR_TEST_HUB_TIMEOUT_MS,
// TILVAR_PROBE_ALLOW_LOOPBACK): they trust another CA, send names elsewhere and open
// loopback to probes, so a release binary must never read them. The server of a test build
// turns them on at start (main.cpp, compiled with TILVAR_TEST_SWITCHES); unit tests that need
// one turn them on themselves, before the first read.
namespace platform::env {

void EnableTestSwitches();
bool TestSwitchesEnabled();

// The variable's value when test switches are on and it is set; nullptr otherwise.
const char* testSwitch(const char* name);

}  // namespace platform::env
