#pragma once
// The wizard's side of the install lock: writing it with the restart marker, and the
// refusal of the changing endpoints once it exists. IsInstalled, installLockBody and
// the start-up check live in core/install_lock.h.
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace install {

inline constexpr const char* kNeedRestartPath = "./cache/need_restart";

// ./cache (0755), ./cache/install.lock (0644), then the restart marker (its failure only logged).
platform::Result<void> createInstallLock();
// ./cache/need_restart holding the Unix time in nanoseconds.
platform::Result<void> MarkNeedRestart();

// With the lock: 403 {"error_code":403,"message":"System is already installed. Install APIs
// are disabled.","success":false} and true. Without: writes nothing, false.
bool rejectInstallMutationIfInstalled(platform::http::ResponseWriter& w);

// Extra gate of the wizard page after its lock test; admits every request.
bool ensureInstallWizardAllowed(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace install
