#pragma once
// Starting a thread without letting a refusal end the process: std::thread throws when the system
// cannot make one (thread limit, memory), and an exception that leaves a background task ends the
// process. Callers get nullopt and degrade (run the job in place, send at once, use fewer lanes).
#include <functional>
#include <optional>
#include <thread>

namespace platform::thread {

std::optional<std::thread> tryStart(std::function<void()> fn);

// Tests: the next n calls of tryStart fail as if the system refused.
void FailNextStartsForTest(int n);

}  // namespace platform::thread
