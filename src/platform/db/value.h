#pragma once
// Row values and statement arguments of the database layer.
//
// A row maps column names to values. Callers read values through the tolerant
// conversions toString / toInt64 / schemaCount, so a column that comes back as
// another kind than expected (text instead of integer, say) still reads sensibly.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::db {

// DATE, DATETIME and TIMESTAMP columns, read as a time in the server's local zone.
struct DateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int micros = 0;
  bool zero = false;  // "0000-00-00 ..." from the server
  int64_t unix() const;  // seconds since the epoch, local zone
  bool operator==(const DateTime&) const = default;
};

// One column value. NULL is the empty state; integer columns are int64 (unsigned BIGINT read
// without arguments is uint64); FLOAT is float, DOUBLE double; text, bytes and DECIMAL are
// strings (the column's bytes unchanged).
class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, float, double, std::string, DateTime>;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(DateTime v) : v_(v) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isInt() const { return std::holds_alternative<int64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  // Pointer to the stored alternative, or nullptr.
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

using Row = std::map<std::string, Value, std::less<>>;
using Rows = std::vector<Row>;

// Text: NULL gives "", strings unchanged, anything else in its printed form (integers in decimal).
std::string toString(const Value& v);
// 64-bit integer: NULL 0; integers as they are; a double truncated toward zero; text parsed as a
// base-10 integer with an optional sign and nothing around it (0 when that fails, the nearest
// limit when out of range); anything else printed and then parsed the same way.
int64_t toInt64(const Value& v);
// For COUNT results: NULL 0; signed integers unchanged; a double truncated; text gives the decimal
// integer at its start (leading blanks skipped, optional sign); any other kind 0.
int64_t schemaCount(const Value& v);

// Row shortcuts: a missing column reads like NULL.
std::string toString(const Row& row, std::string_view column);
int64_t toInt64(const Row& row, std::string_view column);
const Value& column(const Row& row, std::string_view column);

// One bound argument of a prepared statement.
class Arg {
 public:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : v_(int64_t{v}) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : v_(uint64_t{v}) {}
  template <std::floating_point T>
  Arg(T v) : v_(double{v}) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}
  template <typename T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  // Values read from one row can be written back as they are.
  Arg(const Value& v);

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

using Args = std::vector<Arg>;

}  // namespace platform::db
