#include "platform/limit/window_limiter.h"

#include <algorithm>
#include <compare>
#include <ctime>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"

namespace platform::limit {

std::string boundedKey(std::string_view part, std::size_t maxLen) {
  if (part.size() <= maxLen) return std::string(part);
  auto d = platform::crypto::sha256(part);
  return "#" + platform::crypto::hexLower(d.data(), d.size());
}

WindowLimiter::WindowLimiter(WindowRule rule, std::size_t maxKeys, Clock clock)
    : rule_(rule), maxKeys_(std::max<std::size_t>(maxKeys, 1)), clock_(std::move(clock)) {}

std::int64_t WindowLimiter::now() const {
  return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t WindowLimiter::expiresAt(const Entry& e) const {
  std::int64_t last = e.times.empty() ? 0 : e.times.back() + rule_.windowSec;
  return std::max(last, e.lockedUntil);
}

bool WindowLimiter::blockedLocked(Entry& e, std::int64_t now) const {
  if (rule_.limit <= 0) return true;
  if (e.lockedUntil > now) return true;
  if (e.lockedUntil != 0) {
    // The block ran out: the key starts afresh.
    e.lockedUntil = 0;
    e.times.clear();
  }
  std::int64_t cutoff = now - rule_.windowSec;
  std::erase_if(e.times, [&](std::int64_t t) { return t < cutoff; });
  return rule_.lockSec <= 0 && static_cast<int>(e.times.size()) >= rule_.limit;
}

void WindowLimiter::sweepLocked(std::int64_t now) {
  std::erase_if(keys_, [&](const auto& kv) { return expiresAt(kv.second) < now; });
  lastSweep_ = now;
}

namespace {

// A key's claim to stay when the limiter is full; the smallest go first.
struct Rank {
  bool refused;
  int counted;
  std::int64_t expiresAt;
  auto operator<=>(const Rank&) const = default;
};

}  // namespace

void WindowLimiter::makeRoomLocked(std::int64_t now) {
  if (keys_.size() < maxKeys_) return;
  sweepLocked(now);
  if (keys_.size() < maxKeys_) return;
  // Still full of live keys (a flood of addresses): drop the eighth that would be missed least,
  // at once, so a flood costs one pass per many new keys rather than one per key. Refused keys go
  // last, then the keys holding more attempts within the window, then those expiring later: a
  // flood of fresh keys with one attempt each must neither lift a block nor make a key near its
  // limit start afresh.
  const std::int64_t cutoff = now - rule_.windowSec;
  auto rank = [&](const Entry& e) {
    auto counted = static_cast<int>(
        std::count_if(e.times.begin(), e.times.end(), [&](std::int64_t t) { return t >= cutoff; }));
    bool refused = e.lockedUntil > now || (rule_.lockSec <= 0 && counted >= rule_.limit);
    return Rank{refused, counted, expiresAt(e)};
  };
  // Each key ranked once; among keys ranked alike, those first in the map go first.
  struct Candidate {
    Rank rank;
    std::size_t order;
    decltype(keys_)::iterator it;
  };
  std::vector<Candidate> all;
  all.reserve(keys_.size());
  std::size_t order = 0;
  for (auto it = keys_.begin(); it != keys_.end(); ++it) all.push_back({rank(it->second), order++, it});
  const std::size_t drop = std::max<std::size_t>(keys_.size() / 8, 1);
  const auto dropLast = all.begin() + static_cast<std::ptrdiff_t>(drop);
  std::nth_element(all.begin(), dropLast - 1, all.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.rank, a.order) < std::tie(b.rank, b.order);
  });
  for (auto c = all.begin(); c != dropLast; ++c) keys_.erase(c->it);
}

void WindowLimiter::recordLocked(const std::string& key, std::int64_t now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    makeRoomLocked(now);
    it = keys_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // Also drops the times that left the window and an expired block.
  if (blockedLocked(e, now) && e.lockedUntil > now) return;  // a block is never extended
  e.times.push_back(now);
  // The events stay while blocked, so that release() can undo the one that reached the limit.
  if (rule_.lockSec > 0 && static_cast<int>(e.times.size()) >= rule_.limit) e.lockedUntil = now + rule_.lockSec;
  // Never more than the limit: the newest ones decide how long the key stays refused.
  if (static_cast<int>(e.times.size()) > rule_.limit)
    e.times.erase(e.times.begin(), e.times.end() - rule_.limit);
}

bool WindowLimiter::tryAcquire(std::string_view key) {
  std::lock_guard lk(mu_);
  std::int64_t t = now();
  if (t - lastSweep_ >= rule_.windowSec) sweepLocked(t);
  if (auto it = keys_.find(key); it != keys_.end() && blockedLocked(it->second, t)) return false;
  if (rule_.limit <= 0) return false;
  recordLocked(std::string(key), t);
  return true;
}

void WindowLimiter::release(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  Entry& e = it->second;
  std::int64_t t = now();
  blockedLocked(e, t);
  if (e.times.empty()) return;
  e.times.pop_back();
  if (e.lockedUntil > t && static_cast<int>(e.times.size()) < rule_.limit) e.lockedUntil = 0;
}

bool WindowLimiter::blocked(std::string_view key) {
  std::lock_guard lk(mu_);
  if (rule_.limit <= 0) return true;
  auto it = keys_.find(key);
  return it != keys_.end() && blockedLocked(it->second, now());
}

void WindowLimiter::record(std::string_view key) {
  std::lock_guard lk(mu_);
  std::int64_t t = now();
  if (t - lastSweep_ >= rule_.windowSec) sweepLocked(t);
  recordLocked(std::string(key), t);
}

void WindowLimiter::reset(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

std::size_t WindowLimiter::size() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

void WindowLimiter::setClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
  keys_.clear();
  lastSweep_ = 0;
}

void WindowLimiter::clear() {
  std::lock_guard lk(mu_);
  keys_.clear();
  lastSweep_ = 0;
}

std::size_t acquireAllOrRefused(std::span<const Take> takes) {
  for (std::size_t i = 0; i < takes.size(); ++i) {
    if (takes[i].limiter->tryAcquire(takes[i].key)) continue;
    for (std::size_t j = 0; j < i; ++j) takes[j].limiter->release(takes[j].key);
    return i;
  }
  return takes.size();
}

bool acquireAll(std::span<const Take> takes) { return acquireAllOrRefused(takes) == takes.size(); }

}  // namespace platform::limit
