#include <gtest/gtest.h>

#include <stb_image.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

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
  store.put("k1", "ab3d", t0);
  EXPECT_EQ(store.take("k1", t0 + seconds(300)), "AB3D");  // stored upper case, still valid at 300 s
  EXPECT_EQ(store.take("k1", t0), std::nullopt);            // spent

  store.put("k2", "XYZ9", t0);
  EXPECT_EQ(store.take("k2", t0 + seconds(301)), std::nullopt);
  EXPECT_EQ(store.size(), 0u);  // an expired take still removes the entry

  store.put("old", "AAAA", t0);
  store.put("new", "BBBB", t0 + seconds(200));
  store.purge(t0 + seconds(301));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.take("new", t0 + seconds(301)), "BBBB");
}

// A full store drops its oldest pending captcha, which then fails as an expired one does.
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
      if (s.op == 'p') store.put(s.key, s.key, at);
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

// The process-wide store holds 20,000: one more drops the oldest, which fails with its right answer.
TEST(Captcha, TwentyThousandPendingAtMost) {
  auto& store = user::captchaStore();
  const auto now = CaptchaClock::now();
  store.purge(now + std::chrono::hours(1));  // empty
  auto oldest = user::NewCaptcha();
  ASSERT_TRUE(oldest);
  for (std::size_t i = 1; i < user::kCaptchaMaxPending; ++i) store.put("filler-" + std::to_string(i), "AAAA", now);
  EXPECT_EQ(store.size(), 20000u);
  auto newest = user::NewCaptcha();
  ASSERT_TRUE(newest);
  EXPECT_EQ(store.size(), 20000u);
  auto oldestCode = testsupport::decodeCaptchaDataURL(oldest->image);
  auto newestCode = testsupport::decodeCaptchaDataURL(newest->image);
  ASSERT_TRUE(oldestCode && newestCode);
  EXPECT_FALSE(user::VerifyCaptcha(oldest->key, *oldestCode));
  EXPECT_TRUE(user::VerifyCaptcha(newest->key, *newestCode));
  store.purge(now + std::chrono::hours(1));
}

TEST(Captcha, VerifyIsCaseInsensitiveSingleUseAndBlankDoesNotSpend) {
  auto c = user::NewCaptcha();
  ASSERT_TRUE(c) << c.error().what();
  auto code = testsupport::decodeCaptchaDataURL(c->image);
  ASSERT_TRUE(code);
  std::string lower;
  for (char ch : *code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  EXPECT_FALSE(user::VerifyCaptcha(c->key, "  "));
  EXPECT_FALSE(user::VerifyCaptcha("", *code));
  EXPECT_TRUE(user::VerifyCaptcha(" " + c->key + " ", " " + lower + " "));
  EXPECT_FALSE(user::VerifyCaptcha(c->key, *code));  // reused

  auto d = user::NewCaptcha();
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
    auto c = user::NewCaptcha();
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
  store.put("stale-key", "AAAA", CaptchaClock::now() - seconds(301));
  std::size_t before = store.size();
  ASSERT_TRUE(user::NewCaptcha());
  EXPECT_EQ(store.size(), before) << "the stale entry goes as the new one comes";
  platform::thread::FailNextStartsForTest(0);
}

// The captcha limiter on a clock the test moves, the system clock back however the test ends.
struct CaptchaLimiterClock {
  std::int64_t now = 1'000'000;
  CaptchaLimiterClock() { user::captchaRateLimiter().setClock([this] { return now; }); }
  ~CaptchaLimiterClock() { user::captchaRateLimiter().setClock(nullptr); }
  CaptchaLimiterClock(const CaptchaLimiterClock&) = delete;
  CaptchaLimiterClock& operator=(const CaptchaLimiterClock&) = delete;
};

TEST(CaptchaRateLimit, FortyPerSlidingMinute) {
  CaptchaLimiterClock clock;
  std::int64_t& now = clock.now;
  const std::int64_t t0 = now;
  const std::string key = "captcha:192.0.2.7";
  for (int i = 0; i < 40; ++i) {
    now = t0 + i / 4;
    ASSERT_TRUE(user::captchaRateAllow(key)) << i;
  }
  now = t0 + 20;
  EXPECT_FALSE(user::captchaRateAllow(key));
  // Refusals are not counted; the first four times (t0) leave the window after 60 s.
  now = t0 + 60;
  EXPECT_FALSE(user::captchaRateAllow(key));
  now = t0 + 61;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(user::captchaRateAllow(key)) << i;
  EXPECT_FALSE(user::captchaRateAllow(key));
  // Another address has its own budget.
  EXPECT_TRUE(user::captchaRateAllow(key + "x"));
}

}  // namespace
