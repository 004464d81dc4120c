#pragma once
// Restarting the process after the installation: a short shell command starts the same
// executable with the same arguments, directory and environment one second later, and
// this process ends so that the new one can bind the port.
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace install {

// False when the executable's path is unknown or lies in a temporary build directory.
bool CanInstallSelfRestart();
// True for a path (any letter case) inside a temporary build directory.
bool isDevBuildExecutable(std::string_view path);

// Schedules the restart once per process; true when it is scheduled. The background task
// waits until the installation answer has been handed to the server (answerWritten), then
// starts the relaunch and ends the process.
bool ScheduleInstallSelfRestart();
// Marks the installation answer as written; the scheduled restart waits for it.
void answerWritten();

// Starts "sh -c 'sleep 1; exec "$0" "$@"' exe args..." in dir without waiting. The child
// gets /dev/null as standard input, keeps standard output and error, and no other descriptor.
platform::Result<void> startDelayedSelf(const std::string& exe, const std::vector<std::string>& args,
                                        const std::string& dir);

// Tests replace the scheduling (nothing may end the test process).
void setInstallSelfRestartForTests(std::function<bool()> fn);

}  // namespace install
