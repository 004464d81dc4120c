#pragma once
// Image captcha for sign-in and registration: one-time codes kept in memory for
// 5 minutes, drawn as a PNG from a 5x7 block font.
#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace user {

inline constexpr std::string_view kCaptchaAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::chrono::seconds kCaptchaTTL{300};
inline constexpr std::chrono::seconds kCaptchaPurgeEvery{180};
// Pending captchas held at most; past it the oldest go first and fail as expired ones do.
inline constexpr std::size_t kCaptchaMaxPending = 20000;

using CaptchaClock = std::chrono::system_clock;

struct captchaEntry {
  std::string code;  // upper case
  CaptchaClock::time_point expiresAt;
  std::list<const std::string*>::iterator age;  // its place in the store's order of arrival
};

class CaptchaStore {
 public:
  explicit CaptchaStore(std::size_t capacity = kCaptchaMaxPending) : capacity_(capacity) {}
  // Stores the code under key; a full store first drops its oldest entry.
  void put(const std::string& key, std::string_view code, CaptchaClock::time_point now = CaptchaClock::now());
  // Removes the entry; its code only while it has not expired.
  std::optional<std::string> take(const std::string& key, CaptchaClock::time_point now = CaptchaClock::now());
  // Removes every expired entry.
  void purge(CaptchaClock::time_point now = CaptchaClock::now());
  std::size_t size() const;

 private:
  void eraseLocked(std::map<std::string, captchaEntry, std::less<>>::iterator it);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, captchaEntry, std::less<>> entries_;
  std::list<const std::string*> arrival_;  // the entries' keys, oldest first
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
// A new code of 4 to 6 characters, stored under a new key.
platform::Result<NewCaptchaResult> NewCaptcha();
// One attempt: the key's entry is spent unless the key or the answer is blank.
bool VerifyCaptcha(std::string_view key, std::string_view answer);

// Starts the background task that purges the store every 180 s (once per process).
void StartCaptchaPurge();

}  // namespace user
