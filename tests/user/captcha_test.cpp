#include <gtest/gtest.h>

#include <stb_image.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/thread/thread_start.h"
#include "support/captcha_decoder.h"
#include "user/captcha.h"
#include "user/captcha_api.h"

namespace {

using user::CaptchaClock;
using std::chrono::seconds;

TEST(CaptchaStore, OneAttemptWithinFiveMinutes) {
  user::CaptchaStore store;
  auto t0 = CaptchaClock::now();
  store.put("s", "k1", "ab3d", t0);
  EXPECT_EQ(store.take("k1", t0 + seconds(300)), "AB3D");  // stored upper case, still valid at 300 s
  EXPECT_EQ(store.take("k1", t0), std::nullopt);            // spent

  store.put("s", "k2", "XYZ9", t0);
  EXPECT_EQ(store.take("k2", t0 + seconds(301)), std::nullopt);
  EXPECT_EQ(store.size(), 0u);  // an expired take still removes the entry

  store.put("s", "old", "AAAA", t0);
  store.put("t", "new", "BBBB", t0 + seconds(200));
  store.purge(t0 + seconds(301));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.take("new", t0 + seconds(301)), "BBBB");
}

// A full store holding one source's captchas drops its oldest, which then fails as an expired one
// does.
TEST(CaptchaStore, FullStoreDropsTheOldestFirst) {
  struct Step {
    char op;  // 'p' put, 't' take, 'x' purge (at t0 + at)
    std::string key;
    int at = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> pending;  // keys that still verify at the end; the others fail
  };
  const std::vector<Case> cases = {
      {"the fourth drops the first", {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'p', "d"}}, {"b", "c", "d"}},
      {"a spent captcha frees its place", {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'t', "a"}, {'p', "d"}}, {"b", "c", "d"}},
      {"a key stored again is new again", {{'p', "a"}, {'p', "b"}, {'p', "c"}, {'p', "a"}, {'p', "d"}}, {"a", "c", "d"}},
      {"purged captchas free their places",
       {{'p', "a"}, {'p', "b", 200}, {'p', "c", 200}, {'x', "", 301}, {'p', "d", 250}, {'p', "e", 250}},
       {"c", "d", "e"}},
  };
  const auto t0 = CaptchaClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user::CaptchaStore store(3);
    std::set<std::string> keys;
    for (const auto& s : c.steps) {
      auto at = t0 + seconds(s.at);
      if (s.op == 'p') store.put("s", s.key, s.key, at);
      if (s.op == 't') store.take(s.key, at);
      if (s.op == 'x') store.purge(at);
      if (!s.key.empty()) keys.insert(s.key);
    }
    EXPECT_EQ(store.size(), c.pending.size());
    for (const auto& k : keys) {
      auto code = store.take(k, t0 + seconds(300));
      if (c.pending.contains(k)) EXPECT_EQ(code, platform::text::ToUpper(k)) << k;  // its code is its key
      else EXPECT_EQ(code, std::nullopt) << k;
    }
  }
}

// A full store drops the oldest captcha of the source holding the most (of equal ones, the source
// whose oldest is oldest): a flood pushes out only its own.
TEST(CaptchaStore, FullStoreDropsFromTheSourceHoldingTheMost) {
  struct Put {
    std::string source, key;
  };
  struct Case {
    const char* name;
    std::vector<Put> puts;
    std::set<std::string> pending;
  };
  const std::vector<Case> cases = {
      {"a flood after a user's captcha",
       {{"user", "u"}, {"flood", "f1"}, {"flood", "f2"}, {"flood", "f3"}, {"flood", "f4"}, {"flood", "f5"}},
       {"u", "f4", "f5"}},
      {"a user's captcha amid a flood",
       {{"flood", "f1"}, {"flood", "f2"}, {"flood", "f3"}, {"user", "u"}, {"flood", "f4"}, {"flood", "f5"}},
       {"u", "f4", "f5"}},
      {"two floods each lose their own",
       {{"a", "a1"}, {"a", "a2"}, {"b", "b1"}, {"a", "a3"}, {"b", "b2"}, {"b", "b3"}},
       {"a3", "b2", "b3"}},
      {"equal sources: the one whose oldest is oldest",
       {{"x", "x1"}, {"y", "y1"}, {"z", "z1"}, {"w", "w1"}, {"x", "x2"}},
       {"z1", "w1", "x2"}},
      {"a spent captcha leaves its source smaller",
       {{"user", "u1"}, {"user", "u2"}, {"user", "-u2"}, {"flood", "f1"}, {"flood", "f2"}, {"flood", "f3"},
        {"flood", "f4"}},
       {"u1", "f3", "f4"}},
  };
  const auto t0 = CaptchaClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user::CaptchaStore store(3);
    std::set<std::string> keys;
    for (const auto& p : c.puts) {
      if (p.key.starts_with("-")) {
        EXPECT_TRUE(store.take(p.key.substr(1), t0));
        continue;
      }
      store.put(p.source, p.key, p.key, t0);
      keys.insert(p.key);
      ASSERT_LE(store.size(), 3u);
    }
    for (const auto& k : keys) {
      auto code = store.take(k, t0 + seconds(120));
      if (c.pending.contains(k)) EXPECT_EQ(code, platform::text::ToUpper(k)) << k;
      else EXPECT_EQ(code, std::nullopt) << k;
    }
    EXPECT_EQ(store.size(), 0u);
  }
}

// Floods as the captcha limits let them through, for two minutes, against the real capacity:
// every captcha users fetched before or during one is still there when answered two minutes
// later, and the store never holds more than its cap.
TEST(CaptchaStore, FloodsKeepUsersCaptchas) {
  struct Case {
    const char* name;
    int floodSources;   // each asks at its limit's rate
    int perMinute;      // per source
    int durationSec;
  };
  // One IPv6 /48 at ten times a /64's rate, far past it (the whole rate of a fast server from one
  // source), 1,000 IPv4 addresses at 40 a minute, and 10,000 of them.
  const Case cases[] = {
      {"one /48 at its limit", 1, 400, 120},
      {"one source at 6,000 a second", 1, 360000, 120},
      {"1,000 IPv4 addresses", 1000, 40, 120},
      {"10,000 IPv4 addresses", 10000, 40, 120},
  };
  const auto t0 = CaptchaClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user::CaptchaStore store;
    std::vector<std::pair<std::string, std::string>> users;  // key, code
    auto userFetches = [&](int n, CaptchaClock::time_point at) {
      for (int i = 0; i < n; ++i) {
        std::size_t u = users.size();
        std::string key = "user-" + std::to_string(u), code = "AB" + std::to_string(u);
        store.put(fmt::format("198.18.{}.{}", u / 250, u % 250), key, code, at);
        users.emplace_back(key, code);
      }
    };
    userFetches(500, t0);  // before the flood
    const long total = static_cast<long>(c.floodSources) * c.perMinute * c.durationSec / 60;
    for (long i = 0; i < total; ++i) {
      auto at = t0 + std::chrono::milliseconds(i * c.durationSec * 1000 / total);
      store.put("flood-" + std::to_string(i % c.floodSources), "f" + std::to_string(i), "ZZZZ", at);
      if (i % (total / 10) == 0) userFetches(50, at);  // during it
      if (store.size() > user::kCaptchaMaxPending) FAIL() << "store holds " << store.size() << " at " << i;
    }
    // Answered as the flood ends: the latest point within two minutes of the last user's fetch.
    const auto answeredAt = t0 + seconds(c.durationSec);
    int lost = 0;
    for (const auto& [key, code] : users)
      if (store.take(key, answeredAt) != code) ++lost;
    EXPECT_EQ(lost, 0) << "of " << users.size();
  }
}

// The process-wide store holds 20,000: one more from the source holding the most drops that
// source's oldest, which fails with its right answer; a user's captcha stays.
TEST(Captcha, TwentyThousandPendingAtMost) {
  auto& store = user::captchaStore();
  const auto now = CaptchaClock::now();
  store.purge(now + std::chrono::hours(1));  // empty
  auto user = user::NewCaptcha("2001:db8:5::1");
  auto oldest = user::NewCaptcha("2001:db8:6:1::1");
  ASSERT_TRUE(user && oldest);
  EXPECT_EQ(store.sizeOf("2001:db8:6::/48"), 1u);
  for (std::size_t i = 2; i < user::kCaptchaMaxPending; ++i)
    store.put("2001:db8:6::/48", "filler-" + std::to_string(i), "AAAA", now);
  EXPECT_EQ(store.size(), 20000u);
  auto newest = user::NewCaptcha("2001:db8:6:ffff::1");
  ASSERT_TRUE(newest);
  EXPECT_EQ(store.size(), 20000u);
  auto userCode = testsupport::decodeCaptchaDataURL(user->image);
  auto oldestCode = testsupport::decodeCaptchaDataURL(oldest->image);
  auto newestCode = testsupport::decodeCaptchaDataURL(newest->image);
  ASSERT_TRUE(userCode && oldestCode && newestCode);
  EXPECT_FALSE(user::VerifyCaptcha(oldest->key, *oldestCode));
  EXPECT_TRUE(user::VerifyCaptcha(newest->key, *newestCode));
  EXPECT_TRUE(user::VerifyCaptcha(user->key, *userCode));
  store.purge(now + std::chrono::hours(1));
}

TEST(Captcha, VerifyIsCaseInsensitiveSingleUseAndBlankDoesNotSpend) {
  auto c = user::NewCaptcha("192.0.2.1");
  ASSERT_TRUE(c) << c.error().what();
  auto code = testsupport::decodeCaptchaDataURL(c->image);
  ASSERT_TRUE(code);
  std::string lower;
  for (char ch : *code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  EXPECT_FALSE(user::VerifyCaptcha(c->key, "  "));
  EXPECT_FALSE(user::VerifyCaptcha("", *code));
  EXPECT_TRUE(user::VerifyCaptcha(" " + c->key + " ", " " + lower + " "));
  EXPECT_FALSE(user::VerifyCaptcha(c->key, *code));  // reused

  auto d = user::NewCaptcha("192.0.2.1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(user::VerifyCaptcha(d->key, "WRONG"));
  EXPECT_FALSE(user::VerifyCaptcha(d->key, *testsupport::decodeCaptchaDataURL(d->image)));  // a wrong try spends it
}

TEST(Captcha, PicturesDecodeToTheirCodesAtEverySize) {
  // The test decoder reads exactly what the font draws; every length and many codes.
  std::set<int> widths;
  for (int i = 0; i < 60; ++i) {
    int len = 4 + i % 3;
    std::string code = user::randomCaptchaCode(len);
    ASSERT_EQ(code.size(), std::size_t(len));
    for (char ch : code) EXPECT_NE(user::kCaptchaAlphabet.find(ch), std::string_view::npos) << code;
    auto png = user::renderCaptchaPNG(code);
    ASSERT_TRUE(png);
    int w = 0, h = 0, n = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> px(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()), int(png->size()), &w, &h, &n, 4),
        stbi_image_free);
    ASSERT_TRUE(px);
    EXPECT_EQ(w, (std::array<int, 3>{120, 144, 170})[len - 4]);
    EXPECT_EQ(h, 48);
    widths.insert(w);
    // The corner pixel is background unless a dot or line hit it; opaque background is light blue-ish.
    const unsigned char* p = px.get();
    if (p[3] == 255) {
      EXPECT_GE(p[2], 240);
    }
    EXPECT_EQ(testsupport::decodeCaptchaPNG(*png), code);
  }
  EXPECT_EQ(widths.size(), 3u);
  // Every character of the alphabet in one picture set.
  for (std::size_t i = 0; i < user::kCaptchaAlphabet.size(); i += 6) {
    std::string code(user::kCaptchaAlphabet.substr(i, 6));
    while (code.size() < 4) code += 'A';
    auto png = user::renderCaptchaPNG(code);
    ASSERT_TRUE(png);
    EXPECT_EQ(testsupport::decodeCaptchaPNG(*png), code);
  }
}

TEST(Captcha, NewCodesAndKeys) {
  std::set<std::size_t> lengths;
  for (int i = 0; i < 60; ++i) {
    auto c = user::NewCaptcha("192.0.2.1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->key.size(), 32u);
    EXPECT_EQ(c->key.find_first_not_of("0123456789abcdef"), std::string::npos) << c->key;
    auto code = testsupport::decodeCaptchaDataURL(c->image);
    ASSERT_TRUE(code);
    lengths.insert(code->size());
  }
  EXPECT_EQ(lengths, (std::set<std::size_t>{4, 5, 6}));
}

// The purge task starts through tryStart: when the system refuses the thread, start-up goes on
// and new captchas sweep expired ones instead.
TEST(CaptchaPurge, RefusedThreadLeavesNewCaptchasToSweep) {
  platform::thread::FailNextStartsForTest(1);
  user::StartCaptchaPurge();
  auto& store = user::captchaStore();
  store.purge();
  store.put("192.0.2.1", "stale-key", "AAAA", CaptchaClock::now() - seconds(301));
  std::size_t before = store.size();
  ASSERT_TRUE(user::NewCaptcha("192.0.2.1"));
  EXPECT_EQ(store.size(), before) << "the stale entry goes as the new one comes";
  platform::thread::FailNextStartsForTest(0);
}

// The captcha limiters on a clock the test moves, the system clock back however the test ends.
struct CaptchaLimiterClock {
  std::int64_t now = 1'000'000;
  CaptchaLimiterClock() {
    user::captchaRateLimiter().setClock([this] { return now; });
    user::captchaNetworkRateLimiter().setClock([this] { return now; });
  }
  ~CaptchaLimiterClock() {
    user::captchaRateLimiter().setClock(nullptr);
    user::captchaNetworkRateLimiter().setClock(nullptr);
  }
  CaptchaLimiterClock(const CaptchaLimiterClock&) = delete;
  CaptchaLimiterClock& operator=(const CaptchaLimiterClock&) = delete;
};

TEST(CaptchaRateLimit, FortyPerSlidingMinute) {
  CaptchaLimiterClock clock;
  std::int64_t& now = clock.now;
  const std::int64_t t0 = now;
  const std::string client = "192.0.2.7";
  for (int i = 0; i < 40; ++i) {
    now = t0 + i / 4;
    ASSERT_TRUE(user::captchaRateAllow(client)) << i;
  }
  now = t0 + 20;
  EXPECT_FALSE(user::captchaRateAllow(client));
  // Refusals are not counted; the first four times (t0) leave the window after 60 s.
  now = t0 + 60;
  EXPECT_FALSE(user::captchaRateAllow(client));
  now = t0 + 61;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(user::captchaRateAllow(client)) << i;
  EXPECT_FALSE(user::captchaRateAllow(client));
  // Another address has its own budget.
  EXPECT_TRUE(user::captchaRateAllow("192.0.2.8"));
}

// The /64s of one IPv6 /48 share 400 a minute; a /64 refused by its own 40 takes nothing from the
// /48, and a /48 refused takes nothing from the /64.
TEST(CaptchaRateLimit, TheSlash64sOfOneSlash48ShareFourHundredAMinute) {
  CaptchaLimiterClock clock;
  const std::int64_t t0 = clock.now;
  auto in48 = [](int i) { return fmt::format("2001:db8:7:{:x}::1", i); };
  // A /64 used up alone: the /48 still has 360.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(user::captchaRateAllow("2001:db8:7:ffff::1")) << i;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(user::captchaRateAllow("2001:db8:7:ffff::2"));
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += user::captchaRateAllow(in48(i));
  EXPECT_EQ(allowed, 360);
  EXPECT_FALSE(user::captchaRateAllow(in48(2000)));
  EXPECT_TRUE(user::captchaRateAllow("2001:db8:8::1"));  // another /48
  EXPECT_TRUE(user::captchaRateAllow("192.0.2.9"));
  // The refused /64 took nothing from the /48 and the /48's refusals nothing from their /64s.
  clock.now = t0 + 61;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(user::captchaRateAllow(in48(3000))) << i;
}

}  // namespace
