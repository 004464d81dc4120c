#include "user/captcha.h"

#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/thread/thread_start.h"

namespace user {

namespace {

struct Glyph {
  char ch;
  std::array<const char*, 7> rows;
};

const Glyph kGlyphs[] = {
    {'2', {"11111", "00001", "00001", "11111", "10000", "10000", "11111"}},
    {'3', {"11111", "00001", "00001", "01111", "00001", "00001", "11111"}},
    {'4', {"10001", "10001", "10001", "11111", "00001", "00001", "00001"}},
    {'5', {"11111", "10000", "10000", "11111", "00001", "00001", "11111"}},
    {'6', {"11111", "10000", "10000", "11111", "10001", "10001", "11111"}},
    {'7', {"11111", "00001", "00001", "00010", "00100", "00100", "00100"}},
    {'8', {"11111", "10001", "10001", "11111", "10001", "10001", "11111"}},
    {'9', {"11111", "10001", "10001", "11111", "00001", "00001", "11111"}},
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
    {'C', {"01111", "10000", "10000", "10000", "10000", "10000", "01111"}},
    {'D', {"11110", "10001", "10001", "10001", "10001", "10001", "11110"}},
    {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
    {'F', {"11111", "10000", "10000", "11110", "10000", "10000", "10000"}},
    {'G', {"01111", "10000", "10000", "10111", "10001", "10001", "01111"}},
    {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'J', {"00111", "00001", "00001", "00001", "00001", "10001", "01110"}},
    {'K', {"10001", "10010", "10100", "11000", "10100", "10010", "10001"}},
    {'M', {"10001", "11011", "10101", "10001", "10001", "10001", "10001"}},
    {'N', {"10001", "11001", "10101", "10011", "10001", "10001", "10001"}},
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'Q', {"01110", "10001", "10001", "10001", "10101", "10010", "01101"}},
    {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
    {'S', {"01111", "10000", "10000", "01110", "00001", "00001", "11110"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100"}},
    {'W', {"10001", "10001", "10001", "10001", "10101", "11011", "10001"}},
    {'X', {"10001", "10001", "01010", "00100", "01010", "10001", "10001"}},
    {'Y', {"10001", "10001", "01010", "00100", "00100", "00100", "00100"}},
    {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
};

constexpr int kHeight = 48;
constexpr int kCell = 4;
constexpr int kOffset = 6;
constexpr int kAdvance = 26;

struct RGBA {
  unsigned char r, g, b, a;
};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(std::size_t(w) * h * 4) {}
  int width() const { return w_; }
  int height() const { return h_; }
  void set(int x, int y, RGBA c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    unsigned char* p = &px_[(std::size_t(y) * w_ + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  const unsigned char* data() const { return px_.data(); }

 private:
  int w_, h_;
  std::vector<unsigned char> px_;
};

thread_local platform::crypto::SecureRandom rng;

// Set when the purge task could not start: new captchas then sweep the store themselves.
std::atomic<bool> purgeOnPut{false};

int randInt(int n) { return static_cast<int>(rng.uniform(static_cast<std::uint32_t>(n))); }

// Dark enough to read on the light background.
RGBA randColor(int maxLum) {
  for (int i = 0; i < 40; ++i) {
    int r = 15 + randInt(180), g = 15 + randInt(180), b = 15 + randInt(180);
    if ((3 * r + 6 * g + b) / 10 <= maxLum)
      return {static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b), 255};
  }
  return {30, 64, 175, 255};
}

RGBA randSoftColor() {
  return {static_cast<unsigned char>(80 + randInt(120)), static_cast<unsigned char>(80 + randInt(120)),
          static_cast<unsigned char>(80 + randInt(120)), static_cast<unsigned char>(60 + randInt(100))};
}

void drawLine(Canvas& img, int x1, int y1, int x2, int y2, RGBA c) {
  int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
  int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  int e = dx - dy;
  for (;;) {
    img.set(x1, y1, c);
    if (x1 == x2 && y1 == y2) return;
    int e2 = 2 * e;
    if (e2 > -dy) {
      e -= dy;
      x1 += sx;
    }
    if (e2 < dx) {
      e += dx;
      y1 += sy;
    }
  }
}

void drawGlyphs(Canvas& img, std::string_view code, int width, int cell, int offset, int advance) {
  int n = static_cast<int>(code.size());
  for (int i = 0; i < n; ++i) {
    const auto* rows = captchaGlyph(code[i]);
    if (!rows) continue;
    RGBA c = randColor(140);
    int jitter = randInt(5);
    int x0 = (width + offset - advance * n) / 2 + advance * i;
    int y0 = (kHeight - cell * 7) / 2 - 2 + jitter;
    for (int j = 0; j < 7; ++j)
      for (int k = 0; k < 5; ++k) {
        if ((*rows)[j][k] != '1') continue;
        for (int yy = 0; yy < cell; ++yy)
          for (int xx = 0; xx < cell; ++xx) img.set(x0 + cell * k + xx, y0 + cell * j + yy, c);
      }
  }
}

void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

// ---- store

void CaptchaStore::put(const std::string& key, std::string_view code, CaptchaClock::time_point now) {
  std::lock_guard lk(mu_);
  entries_[key] = captchaEntry{platform::text::ToUpper(code), now + kCaptchaTTL};
}

std::optional<std::string> CaptchaStore::take(const std::string& key, CaptchaClock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  captchaEntry e = std::move(it->second);
  entries_.erase(it);
  if (now > e.expiresAt) return std::nullopt;
  return e.code;
}

void CaptchaStore::purge(CaptchaClock::time_point now) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiresAt < now; });
}

std::size_t CaptchaStore::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

CaptchaStore& captchaStore() {
  static CaptchaStore store;
  return store;
}

// ---- codes and images

const std::array<const char*, 7>* captchaGlyph(char c) {
  for (const auto& g : kGlyphs)
    if (g.ch == c) return &g.rows;
  return nullptr;
}

std::string randomCaptchaKey() {
  unsigned char b[16];
  if (!platform::crypto::fillRandom(b, sizeof b)) return {};
  return platform::crypto::hexLower(b, sizeof b);
}

std::string randomCaptchaCode(int length) {
  if (length < 1) length = 4;
  std::string code;
  for (int i = 0; i < length; ++i) code += kCaptchaAlphabet[randInt(static_cast<int>(kCaptchaAlphabet.size()))];
  return code;
}

platform::Result<std::string> renderCaptchaPNG(std::string_view code) {
  int n = static_cast<int>(code.size());
  int w = std::max(kAdvance * n + 14, 120);
  Canvas img(w, kHeight);
  RGBA bg{static_cast<unsigned char>(std::min(235 + randInt(20), 255)),
          static_cast<unsigned char>(std::min(235 + randInt(20), 255)),
          static_cast<unsigned char>(std::min(240 + randInt(20), 255)), 255};
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < w; ++x) img.set(x, y, bg);
  for (int i = 0; i < 90; ++i) {
    int x = randInt(w), y = randInt(kHeight);
    img.set(x, y, randSoftColor());
  }
  int lines = 3 + randInt(3);
  for (int i = 0; i < lines; ++i) {
    int x1 = randInt(w), y1 = randInt(kHeight), x2 = randInt(w), y2 = randInt(kHeight);
    drawLine(img, x1, y1, x2, y2, randSoftColor());
  }
  drawGlyphs(img, code, w, kCell, kOffset, kAdvance);
  if (!rng.ok()) return platform::fail("captcha: random source failed");
  std::string png;
  if (stbi_write_png_to_func(appendBytes, &png, w, kHeight, 4, img.data(), w * 4) == 0 || png.empty())
    return platform::fail("captcha: png encode failed");
  return png;
}

platform::Result<NewCaptchaResult> NewCaptcha() {
  int n = 4 + randInt(3);
  std::string code = randomCaptchaCode(n);
  std::string key = randomCaptchaKey();
  if (key.empty()) return platform::fail("captcha: random source failed");
  auto png = renderCaptchaPNG(code);
  if (!png) return std::unexpected(png.error());
  if (purgeOnPut.load(std::memory_order_relaxed)) captchaStore().purge();
  captchaStore().put(key, code);
  return NewCaptchaResult{key, "data:image/png;base64," + platform::crypto::base64StdEncode(*png)};
}

bool VerifyCaptcha(std::string_view key, std::string_view answer) {
  std::string k(platform::text::TrimSpaceView(key));
  std::string a = platform::text::ToUpper(platform::text::TrimSpaceView(answer));
  if (k.empty() || a.empty()) return false;
  auto code = captchaStore().take(k);
  return code && *code == a;
}

namespace {

void purgeLoop() {
  for (;;) {
    std::this_thread::sleep_for(kCaptchaPurgeEvery);
    // A fault in one pass must not end the process (an exception leaving a detached thread
    // would): log it and try again at the next tick.
    try {
      captchaStore().purge();
    } catch (const std::exception& e) {
      platform::log::printf("[captcha] purge: {}", e.what());
    } catch (...) {
      platform::log::printf("[captcha] purge: unknown error");
    }
  }
}

}  // namespace

void StartCaptchaPurge() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto t = platform::thread::tryStart(purgeLoop)) {
      t->detach();
      return;
    }
    platform::log::printf("[captcha] purge task not started; expired captchas are swept as new ones are made");
    purgeOnPut.store(true);
  });
}

}  // namespace user
