// The user name an account made by single sign-on gets: cleaning the provider's name, the
// fall-backs, and the first free candidate in the database.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "support/test_db.h"
#include "user/oauth_accounts.h"

namespace {

const std::regex kRandomName("u[A-Za-z0-9_-]{11}");

TEST(OAuthUsername, Sanitize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  John Doe ", "John_Doe"},
      {"first.last-name", "first_last_name"},
      {"a___b", "a__b"},    // pairs collapse in one pass: three become two
      {"a____b", "a__b"},
      {"__x__", "x"},
      {"O'Brien", "O_Brien"},
      {"José", "Jos"},      // a multi-byte letter is one underscore, then trimmed
      {"张三", ""},          // nothing Latin is left
      {"张三abc", "abc"},
      {"Ωmega", "mega"},
      {std::string(40, 'a'), std::string(32, 'a')},
      // Cut to 32 characters, then the underscore the cut left at the end goes.
      {std::string(31, 'b') + "_cdef", std::string(31, 'b')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(user::oauthSanitizeUsername(c.in), c.want) << c.in;
}

TEST(OAuthUsername, PickFallsBackToTheMailboxThenARandomName) {
  struct Case {
    std::string preferred, email, want;  // want "" = a random "u" name
  } cases[] = {
      {"bob", "someone@example.test", "bob"},
      {"ab", "first.last@example.test", "first_last"},     // two characters are too few
      {"张三", "x-y-z@example.test", "x_y_z"},               // non-Latin name falls through
      {"ab", "ab@example.test", ""},
      {"", "", ""},
      {"张三", "李四@example.test", ""},
      {"bo", "no-at-sign", "no_at_sign"},
  };
  for (const auto& c : cases) {
    std::string got = user::oauthPickUsername(c.preferred, c.email, "subject-1");
    if (c.want.empty()) {
      EXPECT_TRUE(std::regex_match(got, kRandomName)) << c.preferred << " / " << c.email << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.preferred << " / " << c.email;
    }
  }
  EXPECT_NE(user::oauthPickUsername("", "", "s"), user::oauthPickUsername("", "", "s"));
}

TEST(OAuthUsername, EnsureTakesTheFirstFreeCandidate) {
  TILVAR_TEST_DB(tdb, true);
  auto& db = tdb->db();
  auto take = [&](const std::string& name) {
    int64_t now = std::time(nullptr);
    ASSERT_TRUE(db.InsertPrepared(
        "INSERT INTO tl_users (username, password, role, status, created_at, updated_at) VALUES (?, 'x', 2, 1, ?, ?)",
        {name, now, now}))
        << name;
  };
  auto ensure = [&](const std::string& name) {
    auto r = user::oauthEnsureUsername(db, name, "subject-1");
    return r ? *r : "error: " + r.error().message;
  };

  EXPECT_EQ(ensure("walker"), "walker");
  EXPECT_TRUE(std::regex_match(ensure("ab"), kRandomName));  // too short for a name of its own

  const std::string base = "abc";
  take(base);
  EXPECT_EQ(ensure(base), "abc_1");

  // 32 characters: the suffixes _1.._9 keep the first 30, _10.._79 the first 29.
  const std::string long32(32, 'n');
  take(long32);
  for (int i = 1; i <= 9; ++i) {
    std::string want = std::string(30, 'n') + "_" + std::to_string(i);
    ASSERT_EQ(ensure(long32), want) << i;
    take(want);
  }
  EXPECT_EQ(ensure(long32), std::string(29, 'n') + "_10");
  for (int i = 10; i <= 79; ++i) take(std::string(29, 'n') + "_" + std::to_string(i));
  EXPECT_EQ(ensure(long32), "error: oauth username exhausted");
}

}  // namespace
