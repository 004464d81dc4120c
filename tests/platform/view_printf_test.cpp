// Go-compatible formatting of template values (printf and the translation helpers).
#include <gtest/gtest.h>

#include "platform/view/gofmt.h"

using platform::view::goSprint;
using platform::view::goSprintf;
using platform::view::List;
using platform::view::Value;

// A mismatch between format and arguments does not fail; it leaves a marker in the text, as Go
// does. Surplus arguments are listed at the end with their types. A negative "*" width means left
// alignment, so -3 and 7 give "7  ", while a width out of range is reported and the value printed
// without it. Padding counts characters and not bytes: "é" with %-4s gets three spaces.
TEST(ViewPrintf, VerbsFlagsAndGoErrorMarkers) {
  struct Case {
    const char* fmt;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"%d items", {5}, "5 items"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {"a", "b", 3}, "a%!(EXTRA string=b, int=3)"},
      {"100%", {}, "100%!(NOVERB)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%s", {Value()}, "%!s(<nil>)"},
      {"%v", {Value()}, "<nil>"},
      {"%d%%", {50}, "50%"},
      {"%[2]s %[1]s", {"a", "b"}, "b a"},
      {"%[3]d", {1}, "%!d(BADINDEX)"},
      {"%5.2f|%-5d|%05d|%+d|% d", {3.14159, 3, -3, 5, 7}, " 3.14|3    |-0003|+5| 7"},
      {"%x %#x %X %o %b", {255, 255, 255, 8, 5}, "ff 0xff FF 10 101"},
      {"%x", {"hi"}, "6869"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%v %v %v %v", {1.0, 1e6, 0.000012, 123456.0}, "1 1e+06 1.2e-05 123456"},
      {"%e %.3g %.0f %08.3f", {1234.5678, 1234.0, 2.5, -3.14159}, "1.234568e+03 1.23e+03 2 -003.142"},
      {"%t %v", {true, false}, "true false"},
      {"%.2s|%5s|%-4s|", {"héllo", "ab", "é"}, "hé|   ab|é   |"},
      {"%c%c %U", {65, 0x4E2D, 0x1F600}, "A中 U+1F600"},
      {"%v %d", {Value(List{1, "a"}), Value(List{1, 2})}, "[1 a] [1 2]"},
      {"%v", {Value::map({{"b", 1}, {"a", 2}})}, "map[a:2 b:1]"},
      {"%*d|%.*f", {4, 7, 1, 2.25}, "   7|2.2"},
      {"%*d|%*d", {-3, 7, Value(INT64_MIN), 1}, "7  |%!(BADWIDTH)1"},
      {"%.5x|%.0d|%-8.4d|", {255, 0, -7}, "000ff||-0007   |"},
      {"%s", {Value::html("<b>")}, "<b>"},
      {"%d", {2.5}, "%!d(float64=2.5)"},
      {"%f", {3}, "%!f(int=3)"},
      {"%!", {}, "%!!(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(goSprintf(c.fmt, c.args), c.want) << c.fmt;
}

TEST(ViewPrintf, SprintSpacing) {
  // A space goes only between two neighbours that are both not strings: 1 and 2 are separated, as
  // are 3 and nil, but nothing is put around "a" or "b".
  EXPECT_EQ(goSprint({1, 2, "a", "b", 3, Value()}), "1 2ab3 <nil>");
}
