/*
 * Converts between stored column values, plain text, integers and bound arguments. The integer
 * readers share parseDecimal and truncateDouble, which answer out-of-range input with the nearest
 * limit instead of overflowing. The Row shortcuts go through column, so a missing name takes the
 * same path as NULL.
 */
#include "platform/db/value.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

namespace platform::db {

namespace {

// Shared by all failed lookups in column, which returns a reference and so needs an object that
// outlives the call.
const Value kNull;

std::string printDateTime(const DateTime& t) {
  if (t.zero) return "0001-01-01 00:00:00 +0000 UTC";
  // The zone offset can differ by date (daylight saving), so it is looked up for this very moment
  // instead of once.
  time_t secs = static_cast<time_t>(t.unix());
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char zone[16];
  strftime(zone, sizeof zone, "%z %Z", &tmv);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
  if (t.micros > 0) {
    // Padded to six digits first, then cut from the right: 120000 prints as .12 and 50 as .00005.
    std::string frac = fmt::format("{:06}", t.micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " " + zone;
}

// Base-10 integer with an optional sign and nothing else; out of range gives the nearest limit.
int64_t parseDecimal(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return 0;
  uint64_t acc = 0;
  // The negative side reaches one further: 2^63 is allowed after a minus, 2^63 - 1 otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (size_t j = i; j < s.size(); ++j) {
    unsigned d = static_cast<unsigned>(s[j] - '0');
    // Tests before multiplying, so acc itself can't wrap. With acc 922337203685477580 and the
    // positive limit, digit 7 still fits, while digit 8 lowers the bound to 922337203685477579 and
    // returns the maximum.
    if (acc > (limit - d) / 10) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    acc = acc * 10 + d;
  }
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return acc == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

int64_t truncateDouble(double d) {
  // Only NaN differs from itself. It and the out-of-range values are caught here because casting
  // them to int64_t is undefined.
  if (d != d) return std::numeric_limits<int64_t>::min();
  // As a double this constant rounds up to 2^63, hence >= and not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t DateTime::unix() const {
  if (zero) return -62135596800;  // 0001-01-01 UTC, the zero time
  struct tm tmv {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = second;
  // Lets mktime work out whether daylight saving applies on that date.
  tmv.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tmv));
}

std::string toString(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, DateTime>) return printDateTime(x);
        else return fmt::format("{}", x);
      },
      v.storage());
}

int64_t toInt64(const Value& v) {
  return std::visit(
      [&](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        // Unsigned values end in the last branch: their decimal text is parsed, so one above the
        // int64_t maximum reads as that maximum. A DateTime's text holds dashes and gives 0.
        if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, int64_t>) return x;
        else if constexpr (std::is_same_v<T, double>) return truncateDouble(x);
        else if constexpr (std::is_same_v<T, std::string>) return parseDecimal(x);
        else return parseDecimal(toString(v));
      },
      v.storage());
}

int64_t schemaCount(const Value& v) {
  if (auto p = v.get<int64_t>()) return *p;
  if (auto p = v.get<double>()) return truncateDouble(*p);
  if (auto p = v.get<std::string>()) {
    std::string_view s = *p;
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // " 42 rows" gives 42 here, where toInt64 gives 0; a sign without digits also gives 0.
    if (i == digits) return 0;
    return parseDecimal(s.substr(start, i - start));
  }
  return 0;
}

// The reference points into row or at kNull, so it must not be used after row is gone or the entry
// is erased.
const Value& column(const Row& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

std::string toString(const Row& row, std::string_view name) { return toString(column(row, name)); }
int64_t toInt64(const Row& row, std::string_view name) { return toInt64(column(row, name)); }

// Arg has no float or DateTime alternative, so a float is widened to double and a DateTime is
// bound as text.
Arg::Arg(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) v_ = std::monostate{};
        else if constexpr (std::is_same_v<T, float>) v_ = double{x};
        else if constexpr (std::is_same_v<T, DateTime>)
          v_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", x.year, x.month, x.day, x.hour, x.minute, x.second);
        else v_ = x;
      },
      v.storage());
}

}  // namespace platform::db
