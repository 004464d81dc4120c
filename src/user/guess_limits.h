#pragma once
// Brakes on password guessing, counted in memory (per process, lost on restart). Each attempt is
// taken from its limits before the slow password check, in one step per limit, so attempts sent
// at the same time cannot all pass; a right password gives its attempt back.
//   sign-in: keyed by the typed name as the database compares names (nameKey) and the client's
//            address (an IPv6 client by its /64). 10 attempts of one pair within 15 minutes
//            block that pair for 15 minutes; 50 from one address over all names block the
//            address for 15 minutes; 500 from one IPv6 /48 over all names block the /48 for
//            15 minutes; 100 for one name from all addresses within an hour refuse that name until the count
//            within the last hour drops below 100. From the address the account last signed in
//            from, neither the name's cap nor the /48 counts. A success clears the pair.
//   current password: 10 wrong ones of one account within 15 minutes refuse that account's
//            password changes for 15 minutes.
//   share unlock: 10 wrong passwords for one owner's pages from one address within 15 minutes
//            block that pair for 15 minutes; a success clears it. 100 for one owner from all
//            addresses within an hour refuse that owner's pages until the count within the last
//            hour drops below 100, except for the owner signed in.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace user {

// The limit key of a typed sign-in name from its fold (the database's weight of the name);
// a long fold is kept as its digest.
std::string signInNameKey(std::string_view fold);

// Takes one attempt of the name from the client (its address as getClientIP has it); false
// (nothing taken) when a limit refuses. accountCap false (the account's own last address): the
// per-name hourly cap and the IPv6 /48 limit neither refuse nor count this attempt.
bool signInAcquire(std::string_view nameKey, std::string_view client, bool accountCap);
// The password was right: the pair starts afresh and the other limits get the attempt back.
void signInSucceeded(std::string_view nameKey, std::string_view client, bool accountCap);

bool currentPasswordRefused(std::int64_t userID);
bool currentPasswordAcquire(std::int64_t userID);
void currentPasswordSucceeded(std::int64_t userID);

enum class ShareUnlockTake { Taken, PairBlocked, OwnerCapped };
ShareUnlockTake shareUnlockAcquire(std::int64_t ownerID, std::string_view ipKey, bool ownerCap);
void shareUnlockSucceeded(std::int64_t ownerID, std::string_view ipKey, bool ownerCap);

// Tests: every limiter reads this clock (Unix seconds; nullptr for the system clock) and
// starts empty.
void setGuessLimitClockForTesting(std::function<std::int64_t()> clock);

}  // namespace user
