#include "platform/limit/window_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::limit::WindowLimiter;

// A limiter on a clock the test moves.
struct Clocked {
  std::int64_t now = 1'000'000;
  WindowLimiter limiter;
  explicit Clocked(platform::limit::WindowRule rule, std::size_t maxKeys = 65536)
      : limiter(rule, maxKeys, [this] { return now; }) {}
};

TEST(WindowLimiter, LockRunsItsTimeFromTheEventThatReachedTheLimit) {
  Clocked c({.limit = 10, .windowSec = 900, .lockSec = 900});
  const std::int64_t t0 = c.now;
  for (int i = 0; i < 9; ++i) {
    c.now = t0 + i * 60;
    c.limiter.record("k");
    ASSERT_FALSE(c.limiter.blocked("k")) << i;
  }
  c.now = t0 + 600;
  c.limiter.record("k");  // the tenth within 15 minutes
  EXPECT_TRUE(c.limiter.blocked("k"));
  EXPECT_FALSE(c.limiter.blocked("other"));
  // Further events while blocked neither count nor lengthen the block.
  c.now = t0 + 1400;
  c.limiter.record("k");
  EXPECT_TRUE(c.limiter.blocked("k"));
  c.now = t0 + 1499;
  EXPECT_TRUE(c.limiter.blocked("k"));
  c.now = t0 + 1500;
  EXPECT_FALSE(c.limiter.blocked("k"));
  // Afterwards it starts afresh: one more event is not a new block.
  c.limiter.record("k");
  EXPECT_FALSE(c.limiter.blocked("k"));
}

// The same three events allowed in 100 s, once with a lock-out and once sliding.
struct RuleCase {
  const char* name;
  platform::limit::WindowRule rule;
};
const RuleCase kBothKinds[] = {{"with a lock", {.limit = 3, .windowSec = 100, .lockSec = 100}},
                               {"sliding", {.limit = 3, .windowSec = 100}}};

TEST(WindowLimiter, EventsOutsideTheWindowDoNotAddUp) {
  for (const auto& tc : kBothKinds) {
    SCOPED_TRACE(tc.name);
    Clocked c(tc.rule);
    const std::int64_t t0 = c.now;
    c.limiter.record("k");
    c.limiter.record("k");
    c.now = t0 + 101;  // both left the window
    c.limiter.record("k");
    EXPECT_FALSE(c.limiter.blocked("k"));
    c.limiter.record("k");
    c.limiter.record("k");
    EXPECT_TRUE(c.limiter.blocked("k"));
    c.limiter.reset("k");
    EXPECT_FALSE(c.limiter.blocked("k"));
  }
}

TEST(WindowLimiter, SlidingRuleRefusesUntilTheOldestLeaves) {
  Clocked c({.limit = 3, .windowSec = 100});
  const std::int64_t t0 = c.now;
  for (int i = 0; i < 3; ++i) {
    c.now = t0 + i * 10;
    c.limiter.record("k");
  }
  c.now = t0 + 100;
  EXPECT_TRUE(c.limiter.blocked("k"));
  c.now = t0 + 101;  // the first left; the next two hold 3 - 1
  EXPECT_FALSE(c.limiter.blocked("k"));
  // Many more events than the limit: the key is refused while the newest three are in the window.
  for (int i = 0; i < 50; ++i) c.limiter.record("k");
  c.now = t0 + 200;
  EXPECT_TRUE(c.limiter.blocked("k"));
  c.now = t0 + 202;
  EXPECT_FALSE(c.limiter.blocked("k"));
}

TEST(WindowLimiter, ReleaseGivesBackTheNewestEventAndLiftsTheBlockItStarted) {
  for (const auto& tc : kBothKinds) {
    SCOPED_TRACE(tc.name);
    Clocked c(tc.rule);
    ASSERT_TRUE(c.limiter.tryAcquire("k"));
    ASSERT_TRUE(c.limiter.tryAcquire("k"));
    ASSERT_TRUE(c.limiter.tryAcquire("k"));  // reaches the limit
    EXPECT_FALSE(c.limiter.tryAcquire("k"));
    c.limiter.release("k");  // that attempt was fine after all
    EXPECT_FALSE(c.limiter.blocked("k"));
    EXPECT_TRUE(c.limiter.tryAcquire("k"));
    EXPECT_FALSE(c.limiter.tryAcquire("k"));
    // Releasing an unknown key, or more than was taken, does nothing harmful.
    c.limiter.release("other");
    for (int i = 0; i < 5; ++i) c.limiter.release("k");
    EXPECT_EQ(c.limiter.tryAcquire("k") + c.limiter.tryAcquire("k") + c.limiter.tryAcquire("k") +
                  c.limiter.tryAcquire("k"),
              3);
  }
}

TEST(WindowLimiter, MemoryStaysBoundedAndAFloodKeepsBlocks) {
  Clocked c({.limit = 2, .windowSec = 3600, .lockSec = 3600}, 16);
  c.limiter.record("victim-lock");
  c.limiter.record("victim-lock");
  ASSERT_TRUE(c.limiter.blocked("victim-lock"));
  // Every flood key outlives the block by its expiry time, yet the block stays.
  for (int i = 0; i < 1000; ++i) {
    c.now += 1;
    c.limiter.record("flood-" + std::to_string(i));
    ASSERT_LE(c.limiter.size(), 16u) << i;
  }
  EXPECT_TRUE(c.limiter.blocked("victim-lock"));
  // Once every key's window has passed, the next call sweeps them all.
  c.now += 5000;
  c.limiter.record("late");
  EXPECT_EQ(c.limiter.size(), 1u);
}

// A full limiter makes room by dropping the keys with the fewest attempts first: a spray of fresh
// keys with one attempt each, every one expiring later, never lets a key one short of its limit
// start afresh.
TEST(WindowLimiter, ASprayOfSingleAttemptsNeverDropsAKeyNearItsLimit) {
  for (const auto& tc : kBothKinds) {
    SCOPED_TRACE(tc.name);
    Clocked c(tc.rule, 16);
    for (int i = 1; i < tc.rule.limit; ++i) ASSERT_TRUE(c.limiter.tryAcquire("near"));
    for (int i = 0; i < 1000; ++i) {
      if (i % 20 == 0) c.now += 1;  // 50 s in all: the near key stays within its window
      ASSERT_TRUE(c.limiter.tryAcquire("spray-" + std::to_string(i))) << i;
      ASSERT_LE(c.limiter.size(), 16u) << i;
    }
    EXPECT_TRUE(c.limiter.tryAcquire("near"));  // its last one
    EXPECT_FALSE(c.limiter.tryAcquire("near"));
  }
}

// The eighth that goes when full is exact: every key ranked below the cut goes before any key
// ranked at it. Here the keys at the cut ("a00".."a14", two attempts each) come first in the
// limiter's order and the one below it ("z") last; making room for one more key drops two.
TEST(WindowLimiter, WhenFullKeysBelowTheCutGoBeforeKeysAtIt) {
  struct Case {
    const char* name;
    int zEvents;
    std::int64_t zAt;  // seconds after the "a" keys' attempts
  } cases[] = {
      {"fewer attempts, expiring later", 1, 1},
      {"as many attempts, expiring sooner", 2, -1},
  };
  for (const auto& tc : kBothKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tc.name) + ", " + c.name);
      Clocked c16(tc.rule, 16);
      const std::int64_t t0 = c16.now + 1;
      c16.now = t0;
      for (int i = 0; i < 15; ++i) {
        std::string key = (i < 10 ? "a0" : "a") + std::to_string(i);
        ASSERT_TRUE(c16.limiter.tryAcquire(key));
        ASSERT_TRUE(c16.limiter.tryAcquire(key));
      }
      c16.now = t0 + c.zAt;
      for (int i = 0; i < c.zEvents; ++i) ASSERT_TRUE(c16.limiter.tryAcquire("z"));
      c16.now = t0 + 2;  // every attempt still within the window
      ASSERT_TRUE(c16.limiter.tryAcquire("new"));  // full: drops two
      ASSERT_EQ(c16.limiter.size(), 15u);
      // One key at the cut went (the first), the second kept its two attempts; "z" went.
      EXPECT_EQ(c16.limiter.tryAcquire("a01") + c16.limiter.tryAcquire("a01"), 1);
      EXPECT_EQ(c16.limiter.tryAcquire("z") + c16.limiter.tryAcquire("z") + c16.limiter.tryAcquire("z"), 3);
    }
  }
}

}  // namespace
