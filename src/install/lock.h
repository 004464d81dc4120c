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
// Creates ./cache/install.lock only when it does not exist yet (O_EXCL): of two installs
// racing, one claims it and the other finds the site installed. alreadyInstalled tells
// the two failures apart.
platform::Result<void> claimInstallLock(bool& alreadyInstalled);
// Takes back a claim whose installation failed afterwards.
void releaseInstallLock();

// The wizard's changing POSTs must come from its own page: a present Origin must be the
// request's own (403 otherwise) and the body must be declared application/json (400
// otherwise, so that no form or "simple" cross-site request reaches them). Writes the
// refusal and returns true, or returns false.
bool rejectForeignWizardPost(platform::http::Request& r, platform::http::ResponseWriter& w);
// The same test without an answer: "" when admitted, else "origin" or "content-type".
std::string foreignWizardPost(const platform::http::Request& r);
// ./cache/need_restart holding the Unix time in nanoseconds.
platform::Result<void> MarkNeedRestart();

// With the lock: 403 {"error_code":403,"message":"System is already installed. Install APIs
// are disabled.","success":false} and true. Without: writes nothing, false.
bool rejectInstallMutationIfInstalled(platform::http::ResponseWriter& w);

// Extra gate of the wizard page after its lock test; admits every request.
bool ensureInstallWizardAllowed(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace install
