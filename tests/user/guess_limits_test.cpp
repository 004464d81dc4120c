// The sign-in and share-unlock guessing brakes, on a clock the test moves.
#include <gtest/gtest.h>

#include <string>

#include "user/guess_limits.h"

namespace {

struct GuessClock {
  std::int64_t now = 2'000'000;
  GuessClock() { user::setGuessLimitClockForTesting([this] { return now; }); }
  ~GuessClock() { user::setGuessLimitClockForTesting(nullptr); }
};

void failSignIn(const std::string& account, const std::string& ip, int times) {
  for (int i = 0; i < times; ++i) user::signInFailed(account, ip);
}

TEST(SignInGuessLimits, PairAddressAndAccountLimits) {
  const std::string alice = user::signInAccountKey(7, "alice");
  const std::string bob = user::signInAccountKey(8, "bob");
  struct Case {
    const char* name;
    void (*fail)(const std::string& alice, const std::string& bob);
    // Whether a sign-in is refused afterwards.
    bool aliceFromA, aliceFromB, bobFromA;
  } cases[] = {
      {"nine failures of one pair", [](auto& a, auto&) { failSignIn(a, "198.51.100.1", 9); }, false, false, false},
      {"ten failures of one pair", [](auto& a, auto&) { failSignIn(a, "198.51.100.1", 10); }, true, false, false},
      {"49 failures of one address over many accounts",
       [](auto&, auto&) {
         for (int i = 0; i < 49; ++i) failSignIn(user::signInAccountKey(0, "ghost" + std::to_string(i)), "198.51.100.1", 1);
       },
       false, false, false},
      {"50 failures of one address over many accounts",
       [](auto&, auto&) {
         for (int i = 0; i < 50; ++i) failSignIn(user::signInAccountKey(0, "ghost" + std::to_string(i)), "198.51.100.1", 1);
       },
       true, false, true},
      {"99 failures of one account spread over addresses",
       [](auto& a, auto&) {
         for (int i = 0; i < 99; ++i) failSignIn(a, "203.0.113." + std::to_string(i), 1);
       },
       false, false, false},
      {"100 failures of one account spread over addresses",
       [](auto& a, auto&) {
         for (int i = 0; i < 100; ++i) failSignIn(a, "203.0.113." + std::to_string(i), 1);
       },
       true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuessClock clock;
    c.fail(alice, bob);
    EXPECT_EQ(user::signInRefused(alice, "198.51.100.1"), c.aliceFromA);
    EXPECT_EQ(user::signInRefused(alice, "198.51.100.2"), c.aliceFromB);
    EXPECT_EQ(user::signInRefused(bob, "198.51.100.1"), c.bobFromA);
  }
}

TEST(SignInGuessLimits, BlocksLastFifteenMinutesAndSuccessClearsThePair) {
  GuessClock clock;
  const std::string alice = user::signInAccountKey(7, "alice");
  const std::string ip = "198.51.100.9";
  const std::int64_t t0 = clock.now;
  failSignIn(alice, ip, 10);
  clock.now = t0 + 899;
  EXPECT_TRUE(user::signInRefused(alice, ip));
  clock.now = t0 + 900;
  EXPECT_FALSE(user::signInRefused(alice, ip));

  // Nine failures, a success, nine more: no block, since the success started the pair afresh.
  failSignIn(alice, ip, 9);
  user::signInSucceeded(alice, ip);
  failSignIn(alice, ip, 9);
  EXPECT_FALSE(user::signInRefused(alice, ip));
  user::signInFailed(alice, ip);
  EXPECT_TRUE(user::signInRefused(alice, ip));
}

TEST(SignInGuessLimits, AccountKeyNamesTheAccountNotTheSpelling) {
  EXPECT_EQ(user::signInAccountKey(7, "alice"), user::signInAccountKey(7, "ALICE@example.test"));
  EXPECT_EQ(user::signInAccountKey(0, " Ghost "), user::signInAccountKey(0, "gHOST"));
  EXPECT_NE(user::signInAccountKey(0, "7"), user::signInAccountKey(7, "7"));
  // A huge typed name is kept small, still telling names apart and still counting.
  const std::string huge(100000, 'x');
  EXPECT_LE(user::signInAccountKey(0, huge).size(), 128u);
  EXPECT_EQ(user::signInAccountKey(0, huge), user::signInAccountKey(0, std::string(100000, 'X')));
  EXPECT_NE(user::signInAccountKey(0, huge), user::signInAccountKey(0, huge + "y"));
  GuessClock clock;
  const std::string hugeIP(5000, '1');
  failSignIn(user::signInAccountKey(0, huge), hugeIP, 10);
  EXPECT_TRUE(user::signInRefused(user::signInAccountKey(0, huge), hugeIP));
  EXPECT_FALSE(user::signInRefused(user::signInAccountKey(0, huge), hugeIP + "2"));
}

TEST(ShareUnlockGuessLimits, TenWrongPasswordsBlockThePairForFifteenMinutes) {
  GuessClock clock;
  const std::int64_t t0 = clock.now;
  for (int i = 0; i < 9; ++i) user::shareUnlockFailed(5, "198.51.100.1");
  EXPECT_FALSE(user::shareUnlockRefused(5, "198.51.100.1"));
  user::shareUnlockFailed(5, "198.51.100.1");
  EXPECT_TRUE(user::shareUnlockRefused(5, "198.51.100.1"));
  EXPECT_FALSE(user::shareUnlockRefused(5, "198.51.100.2"));
  EXPECT_FALSE(user::shareUnlockRefused(6, "198.51.100.1"));
  clock.now = t0 + 900;
  EXPECT_FALSE(user::shareUnlockRefused(5, "198.51.100.1"));
  for (int i = 0; i < 9; ++i) user::shareUnlockFailed(5, "198.51.100.1");
  user::shareUnlockSucceeded(5, "198.51.100.1");
  user::shareUnlockFailed(5, "198.51.100.1");
  EXPECT_FALSE(user::shareUnlockRefused(5, "198.51.100.1"));
}

}  // namespace
