#include "user/guess_limits.h"

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/limit/window_limiter.h"
#include "platform/text/text.h"

namespace user {

namespace {

using platform::limit::WindowLimiter;

constexpr std::int64_t kQuarterHour = 15 * 60;

struct Limits {
  WindowLimiter pair{{.limit = 10, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  WindowLimiter address{{.limit = 50, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
  // Sliding, without a fixed block: spreading guesses over many addresses stays at 100 an hour,
  // and the owner waits no longer than the oldest of those guesses takes to leave the hour.
  WindowLimiter account{{.limit = 100, .windowSec = 3600}};
  WindowLimiter share{{.limit = 10, .windowSec = kQuarterHour, .lockSec = kQuarterHour}};
};

Limits& limits() {
  static Limits l;
  return l;
}

// Typed names and forwarded addresses come from the client: a long one is kept as its digest so
// that every key stays small.
std::string bounded(std::string_view part) {
  constexpr std::size_t kMaxPart = 96;
  if (part.size() <= kMaxPart) return std::string(part);
  auto d = platform::crypto::sha256(part);
  return "#" + platform::crypto::hexLower(d.data(), d.size());
}

// Length-prefixed: a typed name or a forwarded address holding the separator cannot pass for
// another pair.
std::string pairKey(std::string_view account, std::string_view ip) {
  std::string a = bounded(account), i = bounded(ip);
  return fmt::format("{}:{}|{}", a.size(), a, i);
}

std::string shareKey(std::int64_t owner, std::string_view ip) { return fmt::format("{}|{}", owner, bounded(ip)); }

}  // namespace

std::string signInAccountKey(std::int64_t accountID, std::string_view typedName) {
  if (accountID > 0) return fmt::format("id:{}", accountID);
  return "name:" + bounded(platform::text::ToLower(platform::text::TrimSpaceView(typedName)));
}

bool signInRefused(std::string_view accountKey, std::string_view clientIP) {
  Limits& l = limits();
  return l.pair.blocked(pairKey(accountKey, clientIP)) || l.address.blocked(bounded(clientIP)) ||
         l.account.blocked(accountKey);
}

void signInFailed(std::string_view accountKey, std::string_view clientIP) {
  Limits& l = limits();
  l.pair.record(pairKey(accountKey, clientIP));
  l.address.record(bounded(clientIP));
  l.account.record(accountKey);
}

void signInSucceeded(std::string_view accountKey, std::string_view clientIP) {
  limits().pair.reset(pairKey(accountKey, clientIP));
}

bool shareUnlockRefused(std::int64_t ownerID, std::string_view clientIP) {
  return limits().share.blocked(shareKey(ownerID, clientIP));
}

void shareUnlockFailed(std::int64_t ownerID, std::string_view clientIP) {
  limits().share.record(shareKey(ownerID, clientIP));
}

void shareUnlockSucceeded(std::int64_t ownerID, std::string_view clientIP) {
  limits().share.reset(shareKey(ownerID, clientIP));
}

void setGuessLimitClockForTesting(std::function<std::int64_t()> clock) {
  Limits& l = limits();
  for (WindowLimiter* w : {&l.pair, &l.address, &l.account, &l.share}) w->setClock(clock);
}

}  // namespace user
