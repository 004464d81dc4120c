#pragma once
// The password policy and password hashing (bcrypt, cost 10) every account password
// goes through.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace user {

// The policy: at least 6 characters, at most 72 bytes, not a banned weak password.
// The error texts are shown to users as they are.
platform::Result<void> ValidatePassword(std::string_view password);

// ValidatePassword, then a bcrypt hash at cost 10 ("$2a$10$...", 60 characters).
platform::Result<std::string> HashPassword(std::string_view password);

// A bcrypt hash without the policy (alert-detail passwords).
platform::Result<std::string> hashPasswordNoPolicy(std::string_view password);

// False when either is empty or the stored value is not a 60-character bcrypt hash;
// otherwise the bcrypt comparison.
bool VerifyPassword(std::string_view hash, std::string_view password);

// VerifyPassword against the stored hash, or, when there is no usable one (no such account, a
// value that is no bcrypt hash), against a fixed hash of the same cost, then false: an answer
// takes as long whether or not the account exists.
bool verifyPasswordOrDummy(std::string_view hash, std::string_view password);
// Makes the fixed hash now (start-up), so that the first unknown name takes no longer.
void prepareDummyPasswordHash();

// True for an entry of the banned list (compared trimmed and lower-cased).
bool isWeakPassword(std::string_view password);

}  // namespace user
