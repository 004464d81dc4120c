#include "platform/db/server_error.h"

#include <fmt/format.h>

namespace platform::db {

std::string serverErrorText(unsigned code, const char* sqlstate, const char* message) {
  return fmt::format("Error {} ({}): {}", code, sqlstate, message);
}

bool isServerError(const Error& e, unsigned code) { return e.message.starts_with(fmt::format("Error {} ", code)); }

}  // namespace platform::db
