#include <gtest/gtest.h>

#include <stb_image.h>

#include <memory>
#include <set>

#include "platform/crypto/crypto.h"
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

TEST(CaptchaRateLimit, FortyPerSlidingMinute) {
  int64_t now = 1'000'000;
  const int64_t t0 = now;
  auto& limiter = user::captchaRateLimiter();
  limiter.setClock([&] { return now; });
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
  limiter.setClock(nullptr);
}

}  // namespace
