/*
 * The code number travels inside the message text: serverErrorText writes it, serverErrorCode
 * parses it back, and both predicates on an Error build on that parse. The "Error " prefix and the
 * blank after the number must therefore stay the same on both sides.
 */
#include "platform/db/server_error.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <charconv>
#include <string_view>

namespace platform::db {

std::string serverErrorText(unsigned code, const char* sqlstate, const char* message) {
  return fmt::format("Error {} ({}): {}", code, sqlstate, message);
}

std::optional<unsigned> serverErrorCode(const Error& e) {
  constexpr std::string_view prefix = "Error ";
  std::string_view m = e.message;
  if (!m.starts_with(prefix)) return std::nullopt;
  m.remove_prefix(prefix.size());
  unsigned code = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
  // "Error 1213 (40001): ..." gives 1213. "Error 12x", a text that ends right after its digits and
  // a number too large for unsigned give nullopt.
  if (ec != std::errc() || end == m.data() || end == m.data() + m.size() || *end != ' ') return std::nullopt;
  return code;
}

// An empty optional equals no number, so an error without a code doesn't match even code 0.
bool isServerError(const Error& e, unsigned code) { return serverErrorCode(e) == code; }

bool isConnectionErrorCode(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case 4031:  // client inactivity time-out (MySQL 8)
      return true;
    default:
      return false;
  }
}

bool isConnectionError(const Error& e) {
  auto code = serverErrorCode(e);
  return code && isConnectionErrorCode(*code);
}

}  // namespace platform::db
