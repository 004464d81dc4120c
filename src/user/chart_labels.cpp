#include "user/chart_labels.h"

namespace user {

namespace {

std::string format(int mon, int mday, int hour, int min) {
  char b[11] = {static_cast<char>('0' + mon / 10), static_cast<char>('0' + mon % 10), '-',
                static_cast<char>('0' + mday / 10), static_cast<char>('0' + mday % 10), ' ',
                static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
                static_cast<char>('0' + min / 10), static_cast<char>('0' + min % 10)};
  return std::string(b, sizeof b);
}

std::string formatSlow(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return "-";
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string ChartLabels::label(int64_t t) {
  if (t < from_ || t >= to_) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm) || tm.tm_year < -1900 || tm.tm_year > 8099) {
      to_ = from_;
      return formatSlow(t);
    }
    const int64_t start = t - tm.tm_min * 60 - tm.tm_sec;  // the local hour's first second
    // One offset over the whole hour (checked at its last second), or no shortcut for it: a
    // zone that changes its offset inside the hour gets the plain conversion row by row.
    std::time_t last = static_cast<std::time_t>(start + 3599);
    std::tm end{};
    if (!localtime_r(&last, &end) || end.tm_gmtoff != tm.tm_gmtoff || end.tm_hour != tm.tm_hour ||
        end.tm_min != 59 || tm.tm_sec > 59) {
      to_ = from_;
      return formatSlow(t);
    }
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm_ = tm;
    from_ = start;
    to_ = start + 3600;
  }
  return format(tm_.tm_mon + 1, tm_.tm_mday, tm_.tm_hour, static_cast<int>((t - from_) / 60));
}

}  // namespace user
