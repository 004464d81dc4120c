#pragma once
// Error values: operations return Result<T>; exceptions stop at library boundaries.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string message;
  std::shared_ptr<Error> cause;  // optional wrapped error

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<Error>(std::move(inner))) {}

  // The whole chain, "outer: inner", as Go's %v of a wrapped error prints it.
  const std::string& what() const { return message; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
// Wraps an error: the message becomes prefix + ": " + inner message (Go's fmt.Errorf("%s: %w")).
inline std::unexpected<Error> wrap(const std::string& prefix, Error inner) {
  std::string msg = prefix + ": " + inner.message;
  return std::unexpected(Error(std::move(msg), std::move(inner)));
}

}  // namespace platform
