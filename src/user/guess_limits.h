#pragma once
// Brakes on password guessing: failed sign-in passwords and failed share-unlock passwords are
// counted per client address in memory (per process, lost on restart), and a key that failed too
// often is refused for a while whatever the password.
//   sign-in: 10 failures of one account from one address within 15 minutes block that pair for
//            15 minutes; 50 from one address over all accounts block the address for 15 minutes;
//            100 for one account from all addresses within an hour refuse that account until
//            the count within the last hour drops below 100. A success clears the pair.
//   share unlock: 10 wrong passwords for one owner's pages from one address within 15 minutes
//            block that pair for 15 minutes; a success clears it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace user {

// The account a sign-in names: "id:<id>" for an active account (so its user name, e-mail and
// their capitals count as one), else "name:" and the lower-cased name typed.
std::string signInAccountKey(std::int64_t accountID, std::string_view typedName);

bool signInRefused(std::string_view accountKey, std::string_view clientIP);
void signInFailed(std::string_view accountKey, std::string_view clientIP);
void signInSucceeded(std::string_view accountKey, std::string_view clientIP);

bool shareUnlockRefused(std::int64_t ownerID, std::string_view clientIP);
void shareUnlockFailed(std::int64_t ownerID, std::string_view clientIP);
void shareUnlockSucceeded(std::int64_t ownerID, std::string_view clientIP);

// Tests: every limiter reads this clock (Unix seconds; nullptr for the system clock) and
// starts empty.
void setGuessLimitClockForTesting(std::function<std::int64_t()> clock);

}  // namespace user
