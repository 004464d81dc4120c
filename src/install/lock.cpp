#include "install/lock.h"

#include <chrono>
#include <cstring>

#include "core/install_lock.h"
#include "install/wizard_json.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"

namespace install {

namespace {

constexpr const char* kLockFile = "./cache/install.lock";

platform::Result<void> ensureCacheDir() {
  if (auto r = platform::fs::MkdirAll("./cache", 0755); !r)
    return platform::fail("failed to create cache directory: " + r.error().message);
  return {};
}

}  // namespace

platform::Result<void> MarkNeedRestart() {
  if (auto r = ensureCacheDir(); !r) return r;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return platform::fs::WriteFile(kNeedRestartPath, std::to_string(ns), 0644);
}

platform::Result<void> createInstallLock() {
  if (auto r = ensureCacheDir(); !r) return r;
  if (auto r = platform::fs::WriteFile(kLockFile, core::installLockBody(), 0644); !r) return r;
  if (auto r = MarkNeedRestart(); !r)
    platform::log::printf("[install] failed to write need_restart flag: {}", r.error().message);
  return {};
}

bool rejectInstallMutationIfInstalled(platform::http::ResponseWriter& w) {
  if (!core::IsInstalled()) return false;
  writeInstallJSON(w,
                   {{"success", false},
                    {"error_code", 403},
                    {"message", "System is already installed. Install APIs are disabled."}},
                   403);
  return true;
}

bool ensureInstallWizardAllowed(platform::http::ResponseWriter&, platform::http::Request&) { return true; }

}  // namespace install
