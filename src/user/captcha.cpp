/*
 * Draws a random code as a PNG, keeps the code in memory under a random key, and later checks one
 * answer against it. NewCaptcha takes code, key and noise from one DrawRandom, renders on a pooled
 * picture and only then stores the code, so a failed drawing leaves no entry behind. CaptchaStore
 * links three maps under one mutex: entries by key, sources with their pending entries, and
 * sources ranked by load; put and eraseLocked keep them in step. VerifyCaptcha takes the entry
 * out, and a background task sweeps expired ones.
 */
#include "user/captcha.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/random.h"
#include "platform/image/rgba_png.h"
#include "platform/log/log.h"
#include "platform/net/client_address.h"
#include "platform/text/text.h"
#include "platform/thread/thread_start.h"

namespace user {

namespace {

// Each row must have five characters: drawGlyphs reads that many without checking the length.
struct Glyph {
  char ch;
  std::array<const char*, 7> rows;
};

// Covers all 31 characters of kCaptchaAlphabet; a character added there needs a glyph here, or its
// place in the picture stays empty.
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
// A glyph is 5*4 = 20 pixels wide and 7*4 = 28 high, so an advance of 26 leaves a gap of 6.
// kOffset equals that gap and must follow it: drawGlyphs uses it to leave the gap after the last
// glyph out of the centring.
constexpr int kCell = 4;
constexpr int kOffset = 6;
constexpr int kAdvance = 26;

using platform::image::Rgba;
using platform::image::RgbaPng;

// The random values of one captcha come from one buffer of secure random bytes (a picture takes
// about 1,300 bytes).
class DrawRandom {
 public:
  // NewCaptcha and renderPNG check this once after their draws, not at each draw.
  bool ok() const { return src_.ok(); }
  int below(int n) { return static_cast<int>(src_.uniform(static_cast<std::uint32_t>(n))); }
  void bytes(unsigned char* out, std::size_t n) { src_.bytes(out, n); }

 private:
  platform::crypto::SecureRandom src_;
};

// Pictures keep their buffers (about 64 KiB with the deflate state) for the next captcha: a few
// are kept for the requests that draw at the same time; more are freed.
class PicturePool {
 public:
  std::unique_ptr<RgbaPng> take() {
    {
      // The lock covers only the list; a new picture is allocated outside it and holds up no other
      // request.
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<RgbaPng>();
  }
  void give(std::unique_ptr<RgbaPng> p) {
    std::lock_guard lk(mu_);
    if (idle_.size() < kKeep) idle_.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t kKeep = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<RgbaPng>> idle_;
};

PicturePool& picturePool() {
  static PicturePool pool;
  return pool;
}

// Set when the purge task could not start: new captchas then sweep the store themselves.
std::atomic<bool> purgeOnPut{false};

// Dark enough to read on the light background.
Rgba randColor(DrawRandom& rnd, int maxLum) {
  // Redraws until the weighted brightness fits: (100,100,100) gives 100 and passes a limit of 140,
  // (180,180,100) gives 172 and does not. The try limit keeps the loop finite; the fixed colour
  // after it has a brightness of 64.
  for (int i = 0; i < 40; ++i) {
    int r = 15 + rnd.below(180), g = 15 + rnd.below(180), b = 15 + rnd.below(180);
    if ((3 * r + 6 * g + b) / 10 <= maxLum)
      return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255};
  }
  return {30, 64, 175, 255};
}

Rgba randSoftColor(DrawRandom& rnd) {
  return {static_cast<std::uint8_t>(80 + rnd.below(120)), static_cast<std::uint8_t>(80 + rnd.below(120)),
          static_cast<std::uint8_t>(80 + rnd.below(120)), static_cast<std::uint8_t>(60 + rnd.below(100))};
}

// Bresenham's line, both ends included: e tells which axis steps next, and both may step at once.
// From (0,0) to (2,1), e starts at 1 and the points are (0,0), (1,0), (2,1).
void drawLine(RgbaPng& img, int x1, int y1, int x2, int y2, Rgba c) {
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

void drawGlyphs(RgbaPng& img, DrawRandom& rnd, std::string_view code, int width, int cell, int offset, int advance) {
  int n = static_cast<int>(code.size());
  for (int i = 0; i < n; ++i) {
    const auto* rows = captchaGlyph(code[i]);
    // A character without a glyph, a lower-case letter for instance, still takes up its advance
    // and leaves a gap.
    if (!rows) continue;
    Rgba c = randColor(rnd, 140);
    int jitter = rnd.below(5);
    // Centres the ink: four characters on 120 pixels start at (120+6-104)/2 = 11 and end before
    // 109, which leaves 11 on each side.
    int x0 = (width + offset - advance * n) / 2 + advance * i;
    // The top lies at 8 to 12 with the jitter, so a glyph of 28 rows ends by 40 and stays within
    // the 48.
    int y0 = (kHeight - cell * 7) / 2 - 2 + jitter;
    for (int j = 0; j < 7; ++j)
      for (int k = 0; k < 5; ++k) {
        if ((*rows)[j][k] != '1') continue;
        for (int yy = 0; yy < cell; ++yy)
          for (int xx = 0; xx < cell; ++xx) img.set(x0 + cell * k + xx, y0 + cell * j + yy, c);
      }
  }
}

std::string drawCode(DrawRandom& rnd, int length) {
  if (length < 1) length = 4;
  std::string code;
  code.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) code += kCaptchaAlphabet[rnd.below(static_cast<int>(kCaptchaAlphabet.size()))];
  return code;
}

platform::Result<std::string> renderPNG(DrawRandom& rnd, std::string_view code) {
  int n = static_cast<int>(code.size());
  // Four characters need only 118 pixels and get 120; six get 170.
  int w = std::max(kAdvance * n + 14, 120);
  // Blue can reach 259, which would wrap to 3 in a byte and turn the background yellow; hence the
  // cap at 255.
  Rgba bg{static_cast<std::uint8_t>(std::min(235 + rnd.below(20), 255)),
          static_cast<std::uint8_t>(std::min(235 + rnd.below(20), 255)),
          static_cast<std::uint8_t>(std::min(240 + rnd.below(20), 255)), 255};
  auto img = picturePool().take();
  // A pooled picture has been drawn on before, so it needs its new size and background first.
  img->reset(w, kHeight, bg);
  for (int i = 0; i < 90; ++i) {
    int x = rnd.below(w), y = rnd.below(kHeight);
    img->set(x, y, randSoftColor(rnd));
  }
  int lines = 3 + rnd.below(3);
  for (int i = 0; i < lines; ++i) {
    int x1 = rnd.below(w), y1 = rnd.below(kHeight), x2 = rnd.below(w), y2 = rnd.below(kHeight);
    drawLine(*img, x1, y1, x2, y2, randSoftColor(rnd));
  }
  // Glyphs are drawn after the dots and lines so that the noise does not cover the code.
  drawGlyphs(*img, rnd, code, w, kCell, kOffset, kAdvance);
  if (!rnd.ok()) return platform::fail("captcha: random source failed");
  auto png = img->encode();
  // A picture that failed to encode (its deflate state could not be made, say) is not kept.
  if (png) picturePool().give(std::move(img));
  if (!png) return platform::wrap("captcha: png encode failed", png.error());
  return png;
}

}  // namespace

// ---- store

void CaptchaStore::put(std::string_view source, const std::string& key, std::string_view code,
                       CaptchaClock::time_point now) {
  std::lock_guard lk(mu_);
  // A reused key gives up its old entry first, so replacing it in a full store evicts nobody
  // else's.
  if (auto it = entries_.find(key); it != entries_.end()) eraseLocked(it);
  // Ranks sort by negative count: with 3 pending for one source and 1 for another, -3 comes first
  // and that source loses its oldest entry.
  while (entries_.size() >= capacity_) {
    const Source& most = *ranked_.begin()->second;
    eraseLocked(entries_.find(*most.pending.begin()->second));
  }
  // Looked up only after the evictions, which may have removed this very source.
  auto src = sources_.find(source);
  if (src == sources_.end()) {
    src = sources_.emplace(std::string(source), Source{}).first;
    src->second.name = &src->first;
  } else {
    // The rank key is computed from pending, so it must be removed before pending changes. A new
    // source has no rank yet, and rankOf must not be called on its empty pending.
    ranked_.erase(rankOf(src->second));
  }
  Source& s = src->second;
  std::uint64_t seq = nextSeq_++;
  // The stored pointers to the key and the source stay valid as the maps grow: neither map moves
  // its elements.
  auto it = entries_.emplace(key, Entry{platform::text::ToUpper(code), now + kCaptchaTTL, seq, &s}).first;
  s.pending.emplace(seq, &it->first);
  ranked_.emplace(rankOf(s), &s);
}

std::optional<std::string> CaptchaStore::take(const std::string& key, CaptchaClock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<std::string> code;
  // The exact second of expiry still counts as valid, in line with purge, which removes only what
  // is past it.
  if (now <= it->second.expiresAt) code = std::move(it->second.code);
  eraseLocked(it);
  return code;
}

void CaptchaStore::purge(CaptchaClock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the erase, which invalidates the iterator to the erased entry alone.
    auto next = std::next(it);
    if (it->second.expiresAt < now) eraseLocked(it);
    it = next;
  }
}

// The caller holds mu_ and passes a valid iterator. The old rank goes first, while pending still
// yields the key it was filed under.
void CaptchaStore::eraseLocked(Entries::iterator it) {
  Source& s = *it->second.source;
  ranked_.erase(rankOf(s));
  s.pending.erase(it->second.seq);
  entries_.erase(it);
  if (s.pending.empty()) {
    // Sources without entries are dropped, so sources_ cannot outgrow the entries. This destroys
    // s, hence the return before it is ranked again.
    sources_.erase(sources_.find(*s.name));
    return;
  }
  ranked_.emplace(rankOf(s), &s);
}

std::size_t CaptchaStore::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::size_t CaptchaStore::sizeOf(std::string_view source) const {
  std::lock_guard lk(mu_);
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.pending.size();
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

std::string randomCaptchaCode(int length) {
  DrawRandom rnd;
  return drawCode(rnd, length);
}

platform::Result<std::string> renderCaptchaPNG(std::string_view code) {
  DrawRandom rnd;
  return renderPNG(rnd, code);
}

platform::Result<NewCaptchaResult> NewCaptcha(std::string_view client) {
  DrawRandom rnd;
  std::string code = drawCode(rnd, 4 + rnd.below(3));
  unsigned char k[16];
  rnd.bytes(k, sizeof k);
  // Checked before the key is used: a key from failed random bytes could be predictable or repeat.
  if (!rnd.ok()) return platform::fail("captcha: random source failed");
  std::string key = platform::crypto::hexLower(k, sizeof k);
  auto png = renderPNG(rnd, code);
  if (!png) return std::unexpected(png.error());
  // Relaxed order is enough: the flag only decides whether to sweep, and the store has its own
  // lock.
  if (purgeOnPut.load(std::memory_order_relaxed)) captchaStore().purge();
  captchaStore().put(platform::net::clientNetworkLimitKey(client), key, code);
  constexpr std::string_view prefix = "data:image/png;base64,";
  NewCaptchaResult out{std::move(key), {}};
  std::string b64 = platform::crypto::base64StdEncode(*png);
  out.image.reserve(prefix.size() + b64.size());
  out.image.append(prefix).append(b64);
  return out;
}

bool VerifyCaptcha(std::string_view key, std::string_view answer) {
  std::string k(platform::text::TrimSpaceView(key));
  std::string a = platform::text::ToUpper(platform::text::TrimSpaceView(answer));
  // A blank field returns before take, so an empty form does not cost the user the captcha.
  if (k.empty() || a.empty()) return false;
  // The entry is gone whatever the comparison says, so a wrong answer needs a new captcha.
  auto code = captchaStore().take(k);
  return code && *code == a;
}

namespace {

void purgeLoop() {
  for (;;) {
    std::this_thread::sleep_for(kCaptchaPurgeEvery);
    // A fault in one pass is logged and the next tick tries again.
    platform::thread::callLogged("[captcha] purge", [] { captchaStore().purge(); });
  }
}

}  // namespace

void StartCaptchaPurge() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (platform::thread::startDetached("[captcha] purge task", purgeLoop)) return;
    platform::log::printf("[captcha] purge task not started; expired captchas are swept as new ones are made");
    // Stays set for the rest of the process; without it, unanswered captchas would leave only by
    // eviction from a full store.
    purgeOnPut.store(true);
  });
}

}  // namespace user
