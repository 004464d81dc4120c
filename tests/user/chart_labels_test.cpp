#include "user/chart_labels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "user/monitor_list.h"

namespace {

class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Every label equals the plain local-time conversion, through offset changes that fall on the
// hour, on a quarter hour (Chatham) and on no hour of the other side, and for an offset with seconds.
TEST(ChartLabelsTest, SameTextAsTheLocalTimeConversion) {
  struct Case {
    const char* zone;
    int64_t from;  // UTC, a day before an offset change
  };
  const Case cases[] = {
      {"TST-8", 1735660800},                         // fixed offset, over a new year
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1743206400},    // 2025-03-29: spring forward
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1761350400},    // 2025-10-25: fall back
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", 1758931200},  // 2025-09-27
      {"<+0034>-0:34:08", 1700000000},               // offset with seconds
      {"<-0930>9:30<-0830>,M3.2.0,M11.1.0", 1741392000},  // 2025-03-08
  };
  for (const auto& c : cases) {
    Zone z(c.zone);
    user::ChartLabels labels;
    // Steps of 37 s and of a minute, and a backwards jump, over three days.
    for (int step : {37, 60, 3599}) {
      for (int64_t t = c.from; t < c.from + 3 * 86400; t += step) {
        ASSERT_EQ(labels.label(t), user::formatLocalTime(t, "%m-%d %H:%M")) << c.zone << " at " << t;
      }
      ASSERT_EQ(labels.label(c.from + 5), user::formatLocalTime(c.from + 5, "%m-%d %H:%M")) << c.zone;
    }
  }
}

}  // namespace
