#pragma once
// Start-up helpers: the project root, the listen address, the restart marker.
#include <string>

#include "core/config_types.h"
#include "platform/result.h"

namespace core {

// The directory of the configuration file as an absolute, cleaned path: an absolute
// path is used as given, a relative one is joined to the working directory.
platform::Result<std::string> resolveProjectRoot(const std::string& configPath);

// The project root recorded at start ("" until set).
void SetProjectRoot(const std::string& path);
std::string ProjectRoot();

// "host:port": server.host as written, or "0.0.0.0" when blank; server.port when
// above 0, else 8282. Without a configuration: "0.0.0.0:8282".
std::string listenAddr(const Config* cfg);

// The listening socket the starter handed down (a descriptor number of at least 3 in
// TILVAR_LISTEN_FD), served instead of binding the listen address; -1 when there is none.
// A supervisor or test harness binds the port itself, so no other process can take it
// between choosing and binding, and the post-install restart passes the same socket on.
int inheritedListenFd();

// Removes ./cache/need_restart; every error is ignored.
void ClearNeedRestart();

}  // namespace core
