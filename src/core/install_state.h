#pragma once
// Whether this deployment is installed: the lock file under the working directory.

namespace core {

inline constexpr const char* kInstallLockPath = "./cache/install.lock";

// True when ./cache/install.lock exists (a file of any content, even a directory).
// Asked afresh on every call; any failure of the lookup means not installed.
bool IsInstalled();

}  // namespace core
