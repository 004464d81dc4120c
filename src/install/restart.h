#pragma once
// Restarting the process after the installation: the process replaces its own image by
// the same executable with the same arguments, directory and environment. The process id
// stays, so a supervisor or terminal that started the server keeps it in the foreground
// (Ctrl+C still reaches it); the listening socket closes with the old image, so the new
// one can bind the port, unless it was handed down at start (it then passes on as well).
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
// replaces the process image (execSelfInPlace).
bool ScheduleInstallSelfRestart();
// Marks the installation answer as written; the scheduled restart waits for it.
void answerWritten();

// Replaces the process image by exe (argv[0] = exe, then args) in dir, keeping the process
// id, the environment, descriptors 0-2 and a handed-down listening socket; every other descriptor is closed by the exec and
// every signal is unblocked. Returns only when the exec failed.
platform::Result<void> execSelfInPlace(const std::string& exe, const std::vector<std::string>& args,
                                       const std::string& dir);

// Tests replace the scheduling (nothing may end the test process).
void setInstallSelfRestartForTests(std::function<bool()> fn);

}  // namespace install
