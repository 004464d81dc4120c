#pragma once
// The install lock cache/install.lock (relative to the working directory, the project root):
// its presence means installed mode. Shared by start-up and the installation wizard.
#include <string>

namespace core {

inline constexpr const char* kInstallLockPath = "./cache/install.lock";

// True when ./cache/install.lock exists (a directory of that name counts too). Asked afresh on
// every call; any failure of the lookup means not installed.
bool IsInstalled();
// "<product name> (<product code>) installed!\n"
std::string installLockBody();
// True when the lock exists, or when config.json at configPath names a database whose
// tl_users holds at least one user; the lock is then written. False means install mode.
bool EnsureInstallLockForExisting(const std::string& configPath);

}  // namespace core
