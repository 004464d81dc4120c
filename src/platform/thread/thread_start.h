#pragma once
// Starting a thread without letting a refusal end the process: std::thread throws when the system
// cannot make one (thread limit, memory), and an exception that leaves a background task ends the
// process. Callers get nullopt (or false) and degrade (run the job in place, send at once, use
// fewer lanes).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform::thread {

std::optional<std::thread> tryStart(std::function<void()> fn);

// Runs fn; an exception out of it is logged as "<what>: <its text>" and swallowed, since one
// leaving a thread ends the process. False when fn threw.
bool callLogged(std::string_view what, const std::function<void()>& fn);

// Starts fn on a detached thread of its own, through callLogged. False (fn never runs) when the
// system refused the thread.
bool startDetached(std::string what, std::function<void()> fn);

// Tests: the next n calls of tryStart fail as if the system refused.
void FailNextStartsForTest(int n);

}  // namespace platform::thread
