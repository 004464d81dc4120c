// The password-guessing brakes (sign-in, current password, share unlock), on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "user/guess_limits.h"

namespace {

struct GuessClock {
  std::int64_t now = 2'000'000;
  GuessClock() { user::setGuessLimitClockForTesting([this] { return now; }); }
  ~GuessClock() { user::setGuessLimitClockForTesting(nullptr); }
};

const std::string kAlice = user::signInNameKey("0E330F2E0EFB0E600E8B");
const std::string kBob = user::signInNameKey("0E330FC00E33");

// Failed sign-ins: each takes its attempt and keeps it. The number that were let through.
int failSignIn(const std::string& name, const std::string& ip, int times, bool cap = true) {
  int taken = 0;
  for (int i = 0; i < times; ++i) taken += user::signInAcquire(name, ip, cap);
  return taken;
}

// Whether one more attempt would be let through (taken and given back, as a right password).
bool signInOpen(const std::string& name, const std::string& ip, bool cap = true) {
  if (!user::signInAcquire(name, ip, cap)) return false;
  user::signInSucceeded(name, ip, cap);
  return true;
}

TEST(SignInGuessLimits, PairAddressAndNameLimits) {
  struct Case {
    const char* name;
    void (*fail)();
    bool aliceFromA, aliceFromB, bobFromA, aliceFromASpared;
  } cases[] = {
      {"nine failures of one pair", [] { failSignIn(kAlice, "198.51.100.1", 9); }, true, true, true, true},
      {"ten failures of one pair", [] { failSignIn(kAlice, "198.51.100.1", 10); }, false, true, true, false},
      {"49 failures of one address over many names",
       [] {
         for (int i = 0; i < 49; ++i) failSignIn(user::signInNameKey("ghost" + std::to_string(i)), "198.51.100.1", 1);
       },
       true, true, true, true},
      {"50 failures of one address over many names",
       [] {
         for (int i = 0; i < 50; ++i) failSignIn(user::signInNameKey("ghost" + std::to_string(i)), "198.51.100.1", 1);
       },
       false, true, false, false},
      {"99 failures of one name spread over addresses",
       [] {
         for (int i = 0; i < 99; ++i) failSignIn(kAlice, "203.0.113." + std::to_string(i), 1);
       },
       true, true, true, true},
      // The cap refuses the name everywhere, except from the address the account is spared at.
      {"100 failures of one name spread over addresses",
       [] {
         for (int i = 0; i < 100; ++i) failSignIn(kAlice, "203.0.113." + std::to_string(i), 1);
       },
       false, false, true, true},
      {"many failures from the spared address do not fill the cap",
       [] { failSignIn(kAlice, "198.51.100.9", 100, false); }, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuessClock clock;
    c.fail();
    EXPECT_EQ(signInOpen(kAlice, "198.51.100.1"), c.aliceFromA);
    EXPECT_EQ(signInOpen(kAlice, "198.51.100.2"), c.aliceFromB);
    EXPECT_EQ(signInOpen(kBob, "198.51.100.1"), c.bobFromA);
    EXPECT_EQ(signInOpen(kAlice, "198.51.100.1", false), c.aliceFromASpared);
  }
}

// An IPv6 client counts by its /64, and the /64s of one /48 share 500 over all names within 15
// minutes: a /48 cannot spray names from fresh /64s without end. The owner at their own last
// address (accountCap false) is spared the /48, as the per-name cap spares them: neighbours who
// share the /48 cannot lock them out.
TEST(SignInGuessLimits, TheSlash64sOfOneSlash48ShareFiveHundred) {
  auto in48 = [](int i) { return "2001:db8:9:" + std::to_string(i) + "::1"; };
  struct Case {
    const char* name;
    int failures;  // over names "ghost<i>", each from its own /64 of 2001:db8:9::/48
    bool same48Open, other48Open;
  } cases[] = {
      {"499 failures over the /64s of one /48", 499, true, true},
      {"500 failures over the /64s of one /48", 500, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuessClock clock;
    for (int i = 0; i < c.failures; ++i)
      ASSERT_EQ(failSignIn(user::signInNameKey("ghost" + std::to_string(i)), in48(i), 1), 1) << i;
    EXPECT_EQ(signInOpen(kBob, "2001:db8:9:ffff::1"), c.same48Open);
    EXPECT_EQ(signInOpen(kBob, "2001:db8:a::1"), c.other48Open);
    EXPECT_TRUE(signInOpen(kBob, "198.51.100.1"));
    // Alice at her last address, another /64 of the same /48 (and another host of that /64).
    EXPECT_TRUE(signInOpen(kAlice, "2001:db8:9:fffe::1", false));
    EXPECT_TRUE(signInOpen(kAlice, "2001:db8:9:fffe::2", false));
  }
  // The owner's own attempts at their address do not count towards the /48 either, while their
  // /64 still keeps its 50.
  {
    GuessClock clock;
    for (int i = 0; i < 499; ++i) failSignIn(user::signInNameKey("ghost" + std::to_string(i)), in48(i), 1);
    EXPECT_EQ(failSignIn(kAlice, "2001:db8:9:fffe::1", 9, false), 9);
    EXPECT_TRUE(signInOpen(kBob, "2001:db8:9:ffff::1"));
    for (int i = 0; i < 41; ++i) failSignIn(user::signInNameKey("mine" + std::to_string(i)), "2001:db8:9:fffe::1", 1, false);
    EXPECT_FALSE(signInOpen(kAlice, "2001:db8:9:fffe::1", false));
  }
  // Refused by its /48, an attempt takes nothing from its pair: once the /48's block is over, the
  // pair still has all ten.
  {
    GuessClock clock;
    const std::int64_t t0 = clock.now;
    for (int i = 0; i < 500; ++i) failSignIn(user::signInNameKey("ghost" + std::to_string(i)), in48(i), 1);
    clock.now = t0 + 1;
    EXPECT_EQ(failSignIn(kBob, "2001:db8:9:ffff::1", 20), 0);
    clock.now = t0 + 900;
    EXPECT_EQ(failSignIn(kBob, "2001:db8:9:ffff::1", 20), 10);
  }
  // A success gives its attempt back to the /48 too.
  GuessClock clock;
  for (int i = 0; i < 499; ++i) failSignIn(user::signInNameKey("ghost" + std::to_string(i)), in48(i), 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(signInOpen(kBob, in48(1000 + i))) << i;
}

TEST(SignInGuessLimits, BlocksLastFifteenMinutesAndSuccessGivesTheAttemptBack) {
  GuessClock clock;
  const std::string ip = "198.51.100.9";
  const std::int64_t t0 = clock.now;
  EXPECT_EQ(failSignIn(kAlice, ip, 12), 10);
  clock.now = t0 + 899;
  EXPECT_FALSE(signInOpen(kAlice, ip));
  clock.now = t0 + 900;
  EXPECT_TRUE(signInOpen(kAlice, ip));

  // Nine failures, a success, nine more: no block, since the success started the pair afresh.
  failSignIn(kAlice, ip, 9);
  EXPECT_TRUE(signInOpen(kAlice, ip));
  EXPECT_EQ(failSignIn(kAlice, ip, 11), 10);
  EXPECT_FALSE(signInOpen(kAlice, ip));

  // Successes do not use up the address: 49 failures over names, then many sign-ins that work.
  clock.now += 3600;
  for (int i = 0; i < 49; ++i) failSignIn(user::signInNameKey("n" + std::to_string(i)), "198.51.100.10", 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(signInOpen(kBob, "198.51.100.10")) << i;
}

TEST(SignInGuessLimits, AttemptsSentTogetherGetNoMoreThanTheLimit) {
  struct Case {
    const char* name;
    std::function<bool(int)> take;
    int limit;
  } cases[] = {
      {"one pair", [](int) { return user::signInAcquire(kAlice, "198.51.100.1", true); }, 10},
      {"one address", [](int i) { return user::signInAcquire(user::signInNameKey(std::to_string(i)), "198.51.100.2", true); },
       50},
      {"one name", [](int i) { return user::signInAcquire(kBob, "203.0.113." + std::to_string(i), true); }, 100},
      {"one /48",
       [](int i) {
         return user::signInAcquire(user::signInNameKey(std::to_string(i)), "2001:db8:9:" + std::to_string(i) + "::1",
                                    true);
       },
       500},
      {"current password", [](int) { return user::currentPasswordAcquire(42); }, 10},
      {"share pair",
       [](int) { return user::shareUnlockAcquire(5, "198.51.100.1", true) == user::ShareUnlockTake::Taken; }, 10},
      {"share owner",
       [](int i) { return user::shareUnlockAcquire(6, "203.0.113." + std::to_string(i), true) == user::ShareUnlockTake::Taken; },
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuessClock clock;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 80; ++i) taken += c.take(t * 80 + i);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), c.limit);
  }
}

TEST(SignInGuessLimits, NameKeysStaySmall) {
  const std::string huge(100000, 'A');
  EXPECT_LE(user::signInNameKey(huge).size(), 128u);
  EXPECT_NE(user::signInNameKey(huge), user::signInNameKey(huge + "B"));
  EXPECT_NE(user::signInNameKey("0E33"), user::signInNameKey("0E330E33"));
  GuessClock clock;
  const std::string hugeIP(5000, '1');
  failSignIn(user::signInNameKey(huge), hugeIP, 10);
  EXPECT_FALSE(signInOpen(user::signInNameKey(huge), hugeIP));
  EXPECT_TRUE(signInOpen(user::signInNameKey(huge), hugeIP + "2"));
}

TEST(CurrentPasswordGuessLimit, TenWrongOnesRefuseTheAccountForFifteenMinutes) {
  GuessClock clock;
  const std::int64_t t0 = clock.now;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(user::currentPasswordAcquire(7)) << i;
  EXPECT_FALSE(user::currentPasswordRefused(7));
  // A right one gives its attempt back.
  ASSERT_TRUE(user::currentPasswordAcquire(7));
  user::currentPasswordSucceeded(7);
  EXPECT_FALSE(user::currentPasswordRefused(7));
  ASSERT_TRUE(user::currentPasswordAcquire(7));
  EXPECT_TRUE(user::currentPasswordRefused(7));
  EXPECT_FALSE(user::currentPasswordAcquire(7));
  EXPECT_FALSE(user::currentPasswordRefused(8));
  clock.now = t0 + 899;
  EXPECT_TRUE(user::currentPasswordRefused(7));
  clock.now = t0 + 900;
  EXPECT_FALSE(user::currentPasswordRefused(7));
  EXPECT_TRUE(user::currentPasswordAcquire(7));
}

TEST(ShareUnlockGuessLimits, PairBlockAndOwnerCap) {
  using user::ShareUnlockTake;
  GuessClock clock;
  const std::int64_t t0 = clock.now;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(user::shareUnlockAcquire(5, "198.51.100.1", true), ShareUnlockTake::Taken);
  EXPECT_EQ(user::shareUnlockAcquire(5, "198.51.100.1", true), ShareUnlockTake::PairBlocked);
  EXPECT_EQ(user::shareUnlockAcquire(5, "198.51.100.1", false), ShareUnlockTake::PairBlocked);
  EXPECT_EQ(user::shareUnlockAcquire(6, "198.51.100.1", true), ShareUnlockTake::Taken);
  clock.now = t0 + 900;
  // A success clears the pair.
  for (int i = 0; i < 9; ++i) user::shareUnlockAcquire(5, "198.51.100.1", true);
  user::shareUnlockSucceeded(5, "198.51.100.1", true);
  EXPECT_EQ(user::shareUnlockAcquire(5, "198.51.100.1", true), ShareUnlockTake::Taken);

  // 100 wrong ones for one owner over many addresses within an hour cap the owner everywhere,
  // but not the owner's own signed-in view; the cap slides.
  clock.now = t0 + 10000;
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(user::shareUnlockAcquire(9, "203.0.113." + std::to_string(i), true), ShareUnlockTake::Taken) << i;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(user::shareUnlockAcquire(9, "198.51.100.200", true), ShareUnlockTake::OwnerCapped) << i;
  // The capped attempts took nothing from their pair: the owner's own view still has all ten.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(user::shareUnlockAcquire(9, "198.51.100.200", false), ShareUnlockTake::Taken) << i;
  EXPECT_EQ(user::shareUnlockAcquire(9, "198.51.100.200", false), ShareUnlockTake::PairBlocked);
  clock.now = t0 + 10000 + 3601;
  EXPECT_EQ(user::shareUnlockAcquire(9, "198.51.100.201", true), ShareUnlockTake::Taken);
}

}  // namespace
