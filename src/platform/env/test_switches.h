#pragma once
// Environment switches that only a build made for tests obeys: such a variable may trust another
// CA or send traffic elsewhere, so a release binary must never read it. Each caller names and
// documents its own variables. A test build's program turns the switches on at start; unit tests
// that need one turn them on themselves, before the first read.
namespace platform::env {

void EnableTestSwitches();
bool TestSwitchesEnabled();

// The variable's value when test switches are on and it is set; nullptr otherwise.
const char* testSwitch(const char* name);

}  // namespace platform::env
