#pragma once
// Counts events per key within a sliding time window (requests of one address, failed passwords of
// one account, ...) and says when a key has had enough. Thread-safe; bounded in memory: keys whose
// events have all left the window are swept, and past maxKeys the keys holding the fewest events
// within the window go first (of those, the ones that expire first); refused keys go last.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::limit {

// A key part built from client text (a typed name, a forwarded address), kept small: text longer
// than maxLen is replaced by "#" and its SHA-256 in hex.
std::string boundedKey(std::string_view part, std::size_t maxLen = 64);

struct WindowRule {
  int limit = 0;                // events allowed within the window
  std::int64_t windowSec = 0;   // length of the window
  // 0: a key at the limit is refused until its oldest event leaves the window. Above 0: reaching
  // the limit blocks the key for lockSec seconds from that event, after which it starts afresh.
  std::int64_t lockSec = 0;
};

class WindowLimiter {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  explicit WindowLimiter(WindowRule rule, std::size_t maxKeys = 65536, Clock clock = {});

  // True when the key may have one more event now, which is then counted; a refusal is not.
  // Check and count are one step, so concurrent callers never get more than the limit.
  bool tryAcquire(std::string_view key);
  // Gives back the newest counted event of the key (an attempt that turned out fine), lifting
  // the block that event started.
  void release(std::string_view key);
  // True while the key is refused.
  bool blocked(std::string_view key);
  // Counts one event of the key (a failed attempt, say), blocking it once it reaches the limit.
  void record(std::string_view key);
  // Forgets the key's events and any block.
  void reset(std::string_view key);

  std::size_t size() const;
  const WindowRule& rule() const { return rule_; }
  // Tests: a clock of their own (nullptr restores the system clock); forgets every key.
  void setClock(Clock clock);
  void clear();

 private:
  struct Entry {
    std::vector<std::int64_t> times;  // oldest first, within the window
    std::int64_t lockedUntil = 0;
  };
  std::int64_t now() const;
  // Both under mu_.
  bool blockedLocked(Entry& e, std::int64_t now) const;
  void recordLocked(const std::string& key, std::int64_t now);
  void sweepLocked(std::int64_t now);
  void makeRoomLocked(std::int64_t now);
  std::int64_t expiresAt(const Entry& e) const;

  const WindowRule rule_;
  const std::size_t maxKeys_;
  mutable std::mutex mu_;
  Clock clock_;
  std::map<std::string, Entry, std::less<>> keys_;
  std::int64_t lastSweep_ = 0;
};

// One event to take from a limiter under a key.
struct Take {
  WindowLimiter* limiter;
  std::string key;
};

// Takes one event from each limiter in turn; on a refusal the ones already taken are given back,
// so nothing stays counted. Returns the index of the take refused, or takes.size() when all were
// taken.
std::size_t acquireAllOrRefused(std::span<const Take> takes);
// Whether every take was taken (acquireAllOrRefused without the index).
bool acquireAll(std::span<const Take> takes);

}  // namespace platform::limit
