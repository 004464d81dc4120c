/*
 * Each password check runs between two calls: an acquire takes one attempt from every limiter that
 * applies, and after a right password the matching succeeded call undoes it. A wrong password
 * needs no second call, since the attempt taken stays counted. Both calls must get the same key
 * parts and the same cap flag, or an attempt would be given back to a limiter that never took it.
 * All callers share one set of limiters.
 */
#include "user/guess_limits.h"

#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "platform/limit/window_limiter.h"
#include "platform/net/client_address.h"

namespace user {

namespace {

using platform::net::ClientKeys;
using platform::limit::Take;
using platform::limit::WindowLimiter;

constexpr std::int64_t kQuarterHour = 15 * 60;

struct Limits {
  WindowLimiter pair{{.limit = 10, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  WindowLimiter address{{.limit = 50, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  // An IPv6 client's /48: its many /64s must not each spray 50 names.
  WindowLimiter network{{.limit = 500, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  // Sliding, without a fixed block: spreading guesses over many addresses stays at 100 an hour.
  WindowLimiter account{{.limit = 100, .windowSec = 3600}};
  WindowLimiter currentPassword{{.limit = 10, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  WindowLimiter share{{.limit = 10, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  WindowLimiter shareOwner{{.limit = 100, .windowSec = 3600}};
};

// Built on first use; the language runs a local static's initialisation once even when the first
// requests arrive together.
Limits& limits() {
  static Limits l;
  return l;
}

// Keys built from client text stay small.
std::string bounded(std::string_view part) { return platform::limit::boundedKey(part, 96); }

// Length-prefixed: a part holding the separator cannot pass for another pair.
std::string pairKey(std::string_view a, std::string_view b) {
  // The length is taken after bounding. Parts "a|b" and "c" give "3:a|b|c", while "a" and "b|c"
  // give "1:a|b|c".
  std::string x = bounded(a), y = bounded(b);
  return fmt::format("{}:{}|{}", x.size(), x, y);
}

}  // namespace

std::string signInNameKey(std::string_view fold) { return "n:" + bounded(fold); }

bool signInAcquire(std::string_view nameKey, std::string_view client, bool accountCap) {
  Limits& l = limits();
  ClientKeys c(client);
  std::vector<Take> takes{{&l.pair, pairKey(nameKey, c.address)}, {&l.address, c.address}};
  // The owner at their own address is spared the /48 too: a neighbour sharing it must not lock
  // them out. Their /64 still counts.
  if (accountCap && c.hasNetwork()) takes.push_back({&l.network, c.network});
  if (accountCap) takes.push_back({&l.account, bounded(nameKey)});
  return platform::limit::acquireAll(takes);
}

void signInSucceeded(std::string_view nameKey, std::string_view client, bool accountCap) {
  Limits& l = limits();
  ClientKeys c(client);
  // Only the pair is cleared. After 9 wrong guesses and a right one, the address gets back one
  // attempt and keeps the 9: clearing it too would let one sign-in wipe the guesses made at other
  // names.
  l.pair.reset(pairKey(nameKey, c.address));
  l.address.release(c.address);
  if (accountCap && c.hasNetwork()) l.network.release(c.network);
  if (accountCap) l.account.release(bounded(nameKey));
}

bool currentPasswordRefused(std::int64_t userID) { return limits().currentPassword.blocked(fmt::format("{}", userID)); }

bool currentPasswordAcquire(std::int64_t userID) {
  return limits().currentPassword.tryAcquire(fmt::format("{}", userID));
}

// Gives back this attempt only; earlier wrong ones keep counting.
void currentPasswordSucceeded(std::int64_t userID) { limits().currentPassword.release(fmt::format("{}", userID)); }

ShareUnlockTake shareUnlockAcquire(std::int64_t ownerID, std::string_view ipKey, bool ownerCap) {
  Limits& l = limits();
  std::string owner = fmt::format("{}", ownerID);
  std::vector<Take> takes{{&l.share, pairKey(owner, ipKey)}};
  if (ownerCap) takes.push_back({&l.shareOwner, owner});
  // The result is the index of the refusing limiter, or takes.size() when all were taken. The pair
  // must therefore stay first in the list: 0 is read as the pair, and anything else as the owner's
  // cap.
  const std::size_t refused = platform::limit::acquireAllOrRefused(takes);
  if (refused == takes.size()) return ShareUnlockTake::Taken;
  return refused == 0 ? ShareUnlockTake::PairBlocked : ShareUnlockTake::OwnerCapped;
}

void shareUnlockSucceeded(std::int64_t ownerID, std::string_view ipKey, bool ownerCap) {
  Limits& l = limits();
  std::string owner = fmt::format("{}", ownerID);
  l.share.reset(pairKey(owner, ipKey));
  if (ownerCap) l.shareOwner.release(owner);
}

void setGuessLimitClockForTesting(std::function<std::int64_t()> clock) {
  Limits& l = limits();
  // A limiter added to Limits has to be listed here too, or tests would leave it on the system
  // clock.
  for (WindowLimiter* w : {&l.pair, &l.address, &l.network, &l.account, &l.currentPassword, &l.share, &l.shareOwner})
    w->setClock(clock);
}

}  // namespace user
