#pragma once
// Labels of the chart API ("03-05 14:07", the server's local time) for times that come in order.
// A month of one-minute checks has 43,200 of them: the zone's offset is read once per local hour
// and the minute worked out from it, instead of a full local-time conversion for every point.
#include <cstdint>
#include <ctime>
#include <string>

namespace user {

class ChartLabels {
 public:
  // The same text strftime("%m-%d %H:%M") gives for localtime_r(t).
  std::string label(int64_t t);

 private:
  // [from, to): one local hour with one offset; tm holds the fields at from.
  int64_t from_ = 0, to_ = 0;
  std::tm tm_{};
};

}  // namespace user
