#include "platform/fs/check_scope.h"

#include <gtest/gtest.h>

#include <thread>

using platform::fs::CheckEpoch;
using platform::fs::CheckScope;

// The outermost scope of a thread starts an epoch that nested scopes keep; closing it ends the
// epoch, and the next outermost scope gets a new one. Another thread's scopes are its own.
TEST(CheckScope, NestingAndThreads) {
  EXPECT_EQ(CheckEpoch(), 0u);
  std::uint64_t first = 0;
  {
    CheckScope outer;
    first = CheckEpoch();
    EXPECT_NE(first, 0u);
    {
      CheckScope inner;
      EXPECT_EQ(CheckEpoch(), first);
    }
    EXPECT_EQ(CheckEpoch(), first) << "closing a nested scope ends nothing";

    std::uint64_t outside = 1, own = 0;
    std::thread([&] {
      outside = CheckEpoch();
      CheckScope theirs;
      own = CheckEpoch();
    }).join();
    EXPECT_EQ(outside, 0u);
    EXPECT_NE(own, 0u);
    EXPECT_NE(own, first);
    EXPECT_EQ(CheckEpoch(), first);
  }
  EXPECT_EQ(CheckEpoch(), 0u);
  CheckScope again;
  EXPECT_NE(CheckEpoch(), 0u);
  EXPECT_NE(CheckEpoch(), first);
}
