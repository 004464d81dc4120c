#pragma once
// Image captcha for sign-in and registration: one-time codes kept in memory for
// 5 minutes, drawn as a PNG from a 5x7 block font.
#include <array>
#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/result.h"

namespace user {

inline constexpr std::string_view kCaptchaAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::chrono::seconds kCaptchaTTL{300};
inline constexpr std::chrono::seconds kCaptchaPurgeEvery{180};
// Pending captchas held at most. Past it the oldest captcha of the source holding the most goes
// (and fails as an expired one does): a flood from one source pushes out only its own.
inline constexpr std::size_t kCaptchaMaxPending = 20000;

using CaptchaClock = std::chrono::system_clock;

class CaptchaStore {
 public:
  explicit CaptchaStore(std::size_t capacity = kCaptchaMaxPending) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  // Stores the code under key for the source (who asked: the client's network); a full store
  // first drops the oldest entry of the source that holds the most, of equal ones the source
  // whose oldest entry is oldest.
  void put(std::string_view source, const std::string& key, std::string_view code,
           CaptchaClock::time_point now = CaptchaClock::now());
  // Removes the entry; its code only while it has not expired.
  std::optional<std::string> take(const std::string& key, CaptchaClock::time_point now = CaptchaClock::now());
  // Removes every expired entry.
  void purge(CaptchaClock::time_point now = CaptchaClock::now());
  std::size_t size() const;
  // Entries pending for the source.
  std::size_t sizeOf(std::string_view source) const;

 private:
  struct Source;
  struct Entry {
    std::string code;  // upper case
    CaptchaClock::time_point expiresAt;
    std::uint64_t seq;  // order of arrival
    Source* source;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  struct Source {
    const std::string* name = nullptr;                  // its key in sources_
    std::map<std::uint64_t, const std::string*> pending;  // seq -> entry key, oldest first
  };
  // Sources by claim to lose an entry: most pending first, then the oldest first entry.
  using RankKey = std::pair<std::int64_t, std::uint64_t>;  // (-pending, seq of the oldest)

  static RankKey rankOf(const Source& s) {
    return {-static_cast<std::int64_t>(s.pending.size()), s.pending.begin()->first};
  }
  void eraseLocked(Entries::iterator it);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Entries entries_;
  std::map<std::string, Source, std::less<>> sources_;
  std::map<RankKey, Source*> ranked_;
  std::uint64_t nextSeq_ = 0;
};

// The process-wide store.
CaptchaStore& captchaStore();

// Rows of the 5x7 glyph of an alphabet character, top first ('1' = ink); null otherwise.
const std::array<const char*, 7>* captchaGlyph(char c);

// length below 1 means 4.
std::string randomCaptchaCode(int length);
// 26*n + 14 (at least 120) by 48 pixels.
platform::Result<std::string> renderCaptchaPNG(std::string_view code);

struct NewCaptchaResult {
  std::string key;
  std::string image;  // data:image/png;base64,...
};
// A new code of 4 to 6 characters, stored under a new key for the client (its address as
// getClientIP has it; its source in the store is an IPv6 client's /48, else its address).
platform::Result<NewCaptchaResult> NewCaptcha(std::string_view client);
// One attempt: the key's entry is spent unless the key or the answer is blank.
bool VerifyCaptcha(std::string_view key, std::string_view answer);

// Starts the background task that purges the store every 180 s (once per process).
void StartCaptchaPurge();

}  // namespace user
