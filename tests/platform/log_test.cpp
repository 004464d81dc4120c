/*
 * Captures standard error around one printf call and checks the formatted message, its final
 * newline and the stamp's separators.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

TEST(Log, WritesStampedLine) {
  testing::internal::CaptureStderr();
  platform::log::printf("[db] hello {}", 42);
  std::string out = testing::internal::GetCapturedStderr();
  // "2006/01/02 15:04:05 " is 20 bytes
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out.substr(20), "[db] hello 42\n");
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[13], ':');
}
