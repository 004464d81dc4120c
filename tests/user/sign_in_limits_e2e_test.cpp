// The sign-in guessing limits against the real server: how they count, what they key on, that
// attempts sent together cannot pass them, and that the answers tell known and unknown names
// apart neither by text nor by work.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth_helpers.h"
#include "platform/db/value.h"
#include "support/proc_stats.h"

using authtest::CaptchaSource;
using authtest::from;
using authtest::Headers;
using authtest::kLocked;
using authtest::kWelcome;
using authtest::kWrong;
using authtest::signInWith;
using authtest::SignInClient;

namespace {

TEST(SignInLimitsE2E, CountsRefusalsAndWhatASuccessGivesBack) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  ASSERT_GT(authtest::addAccount(*site, "alice", "alice@example.test", "s3cure-enough"), 0);
  ASSERT_GT(authtest::addAccount(*site, "bob", "bob@example.test", "s3cure-enough"), 0);
  SignInClient g{site->server};

  for (int i = 0; i < 10; ++i) ASSERT_EQ(g.signIn("198.51.100.1", "alice", "guess-" + std::to_string(i)), kWrong) << i;
  // The right password is refused too, as a form post and by AJAX; the page says to wait.
  EXPECT_EQ(g.signIn("198.51.100.1", "alice", "s3cure-enough"), kLocked);
  EXPECT_EQ(g.signIn(from("198.51.100.1"), "alice", "s3cure-enough", false), "/login?err=locked");
  struct Lang {
    const char* cookie;
    const char* text;
  } langs[] = {{"wq_locale=en", "Too many failed sign-in attempts. Please wait 15 minutes"},
               {"wq_locale=zh-cn", "登录失败次数过多，请等待 15 分钟后再试。"}};
  for (const auto& l : langs) {
    auto page = site->server.get("/login?err=locked", {{"Accept", "text/html"}, {"Cookie", l.cookie}});
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(l.text), std::string::npos) << l.cookie;
  }
  // Another address is not held back, nor another account from the first address.
  EXPECT_EQ(g.signIn("198.51.100.2", "alice", "s3cure-enough"), kWelcome);
  EXPECT_EQ(g.signIn("198.51.100.1", "bob", "s3cure-enough"), kWelcome);

  // A success clears the pair's count: 9 failures, a success, 9 more still sign in.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 9; ++i) ASSERT_EQ(g.signIn("198.51.100.4", "bob", "guess"), kWrong);
    EXPECT_EQ(g.signIn("198.51.100.4", "bob", "s3cure-enough"), kWelcome) << round;
  }
  // Fifty failures from one address over many names close that address to every account;
  // successes give their attempt back and use none of the fifty.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(g.signIn("198.51.100.5", "bob", "s3cure-enough"), kWelcome) << i;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(g.signIn("198.51.100.5", "ghost" + std::to_string(i), "guess"), kWrong) << i;
  EXPECT_EQ(g.signIn("198.51.100.5", "bob", "s3cure-enough"), kWelcome);
  for (int i = 40; i < 50; ++i) ASSERT_EQ(g.signIn("198.51.100.5", "ghost" + std::to_string(i), "guess"), kWrong) << i;
  EXPECT_EQ(g.signIn("198.51.100.5", "bob", "s3cure-enough"), kLocked);
  EXPECT_EQ(g.signIn("198.51.100.6", "bob", "s3cure-enough"), kWelcome);
}

// Every spelling the database finds a name by counts as that name; a name and its e-mail are two
// names. An account and an unknown name answer alike at every step.
TEST(SignInLimitsE2E, SpellingsOfANameShareItsCountForKnownAndUnknownNames) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  ASSERT_GT(authtest::addAccount(*site, "alice", "alice@corp.test", "s3cure-enough"), 0);
  SignInClient g{site->server};
  struct Case {
    const char* ip;
    std::string name, accented, email;
  } cases[] = {{"198.51.100.10", "alice", "\xC3\x81lice", "alice@corp.test"},
               {"198.51.100.11", "nobody", "n\xC3\xB6" "body", "nobody@corp.test"}};
  // Case, accents, full-width forms, an ignorable character and trailing white space fold away.
  auto spellings = [](const std::string& n, const std::string& accented) {
    std::string up = n;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string fullWidth;
    for (char ch : n) {
      unsigned cp = 0xFF00u + static_cast<unsigned>(ch) - 0x20u;
      fullWidth += static_cast<char>(0xE0 | (cp >> 12));
      fullWidth += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      fullWidth += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return std::vector<std::string>{n, up, fullWidth, accented, n.substr(0, 2) + "\xE2\x80\x8B" + n.substr(2),
                                    n + "\xC2\xA0"};
  };
  std::vector<std::vector<std::string>> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = spellings(c.name, c.accented);
    std::vector<std::string> got;
    for (int i = 0; i < 10; ++i) got.push_back(g.signIn(c.ip, names[i % names.size()], "guess-" + std::to_string(i)));
    for (const auto& n : names) got.push_back(g.signIn(c.ip, n, "s3cure-enough"));
    // The e-mail is a name of its own: not locked by the failures of the user name.
    got.push_back(g.signIn(c.ip, c.email, "guess"));
    answers.push_back(got);
  }
  std::vector<std::string> want(10, kWrong);
  want.insert(want.end(), 6, kLocked);
  want.push_back(kWrong);
  EXPECT_EQ(answers[0], want);
  EXPECT_EQ(answers[1], want);
  // Bytes that are no UTF-8 are a name like any other.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(g.signIn("198.51.100.12", "alice\xFF", "guess"), kWrong) << i;
  EXPECT_EQ(g.signIn("198.51.100.12", "alice\xFF", "guess"), kLocked);
}

TEST(SignInLimitsE2E, AttemptsSentTogetherGetNoMoreChecksThanTheLimit) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  ASSERT_GT(authtest::addAccount(*site, "alice", "alice@example.test", "s3cure-enough"), 0);
  CaptchaSource captchas{site->server};
  constexpr int kAttempts = 40;
  std::vector<authtest::Solved> caps;
  for (int i = 0; i < kAttempts; ++i) {
    auto c = captchas.next();
    ASSERT_TRUE(c);
    caps.push_back(*c);
  }
  std::atomic<int> wrong{0}, locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i)
    threads.emplace_back([&, i] {
      std::string a = signInWith(site->server, caps[i], from("198.51.100.20"), "alice", "guess-" + std::to_string(i));
      if (a == kWrong) ++wrong;
      if (a == kLocked) ++locked;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 10);
  EXPECT_EQ(locked.load(), kAttempts - 10);
  SignInClient g{site->server};
  EXPECT_EQ(g.signIn("198.51.100.20", "alice", "s3cure-enough"), kLocked);
}

// An unknown name costs the server a password check like an account does, so the time of an
// answer does not tell whether the name exists. Measured as the server's CPU time, a ratio.
TEST(SignInLimitsE2E, UnknownNamesCostAPasswordCheckToo) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  ASSERT_GT(authtest::addAccount(*site, "alice", "alice@example.test", "s3cure-enough"), 0);
  CaptchaSource captchas{site->server};
  constexpr int kEach = 8;
  auto cpuFor = [&](const std::string& name, const std::string& ipPrefix) {
    std::vector<authtest::Solved> caps;
    for (int i = 0; i < kEach; ++i) {
      auto c = captchas.next();
      EXPECT_TRUE(c);
      if (c) caps.push_back(*c);
    }
    double before = testsupport::cpuSecondsOf(site->server.pid());
    for (std::size_t i = 0; i < caps.size(); ++i)
      EXPECT_EQ(signInWith(site->server, caps[i], from(ipPrefix + std::to_string(i)), name, "guess"), kWrong);
    return testsupport::cpuSecondsOf(site->server.pid()) - before;
  };
  double known = cpuFor("alice", "198.51.100.");
  double unknown = cpuFor("nobody-here", "203.0.113.");
  EXPECT_GT(known, 0.0);
  EXPECT_GT(unknown, known * 0.5) << "known " << known << " s, unknown " << unknown << " s";
}

// Guesses from everywhere can refuse a name for as long as they go on, but never from the address
// the account last signed in from (an IPv6 client by its /64); the recorded address stays whole.
TEST(SignInLimitsE2E, NameCapSparesTheLastSignInAddress) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  int64_t id = authtest::addAccount(*site, "boss", "boss@example.test", "s3cure-enough", 1);
  ASSERT_GT(id, 0);
  auto& db = site->database->db();
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET last_ip=? WHERE id=?", {"2001:db8:5:6::1", id}));
  SignInClient g{site->server};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(g.signIn("203.0.113." + std::to_string(i), "boss", "guess"), kWrong) << i;
  const std::string admin = R"({"message":"","redirect":"/admin","success":true})" "\n";
  EXPECT_EQ(g.signIn("198.51.100.30", "boss", "s3cure-enough"), kLocked);
  EXPECT_EQ(g.signIn("2001:db8:5:7::1", "boss", "s3cure-enough"), kLocked);
  EXPECT_EQ(g.signIn("2001:db8:5:6::abcd", "boss", "s3cure-enough"), admin);
  auto last = db.GetOnePrepared("SELECT last_ip FROM tl_users WHERE id=?", {id});
  ASSERT_TRUE(last);
  EXPECT_EQ(platform::db::toString(*last), "2001:db8:5:6::abcd");
}

// Spellings of one client address share its count; an entry that is no address passes the turn
// to X-Real-IP, then to the peer; an IPv6 client counts by its /64.
TEST(SignInLimitsE2E, ForwardedSpellingsOfOneClientShareItsCount) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  ASSERT_GT(authtest::addAccount(*site, "carol", "carol@example.test", "s3cure-enough"), 0);
  SignInClient g{site->server};
  struct Case {
    const char* name;
    std::vector<Headers> failFrom;  // ten failures, in turn from these
    Headers lockedFrom, openFrom;
  } cases[] = {
      {"IPv4 spellings",
       {from("198.51.100.40"), from("198.51.100.40:80"), from("::ffff:198.51.100.40"),
        from("[::ffff:198.51.100.40]:8080"), from(" 198.51.100.40 ")},
       from("198.51.100.40"),
       from("198.51.100.41")},
      {"one IPv6 /64",
       {from("2001:db8:7:7::1"), from("[2001:db8:7:7::2]:443"), from("2001:0db8:0007:0007:ffff::3")},
       from("2001:db8:7:7:aaaa::9"),
       from("2001:db8:7:8::1")},
      {"junk entries fall to X-Real-IP",
       {{{"X-Forwarded-For", "not-an-ip"}, {"X-Real-IP", "198.51.100.42"}},
        {{"X-Forwarded-For", "198.51.100.42:http"}, {"X-Real-IP", "198.51.100.42:80"}},
        {{"X-Forwarded-For", std::string(3000, 'j')}, {"X-Real-IP", "198.51.100.42"}}},
       {{"X-Real-IP", "198.51.100.42"}},
       {{"X-Real-IP", "198.51.100.43"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(g.signIn(c.failFrom[i % c.failFrom.size()], "carol", "guess"), kWrong) << i;
    EXPECT_EQ(g.signIn(c.lockedFrom, "carol", "s3cure-enough"), kLocked);
    EXPECT_EQ(g.signIn(c.openFrom, "carol", "s3cure-enough"), kWelcome);
  }
}

}  // namespace
