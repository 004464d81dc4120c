#pragma once
// The one logger: lines to stderr as "2006/01/02 15:04:05 message" in local time.
#include <fmt/format.h>
#include <string_view>

namespace platform::log {

void write(std::string_view line);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  write(fmt::format(f, std::forward<Args>(args)...));
}

// Flushes stderr; called before _exit.
void flush();

}  // namespace platform::log
