/*
 * Works out where the program's files live and which address or socket it listens on. The project
 * root is one process-wide string behind a shared mutex: any number of readers copy it out
 * together, while a writer waits for them. resolveProjectRoot only computes a path, so its result
 * has to be passed to SetProjectRoot before ProjectRoot can return it.
 */
#include "core/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

#include "platform/http/url.h"

namespace core {

namespace {
std::shared_mutex rootMu;
std::string projectRoot;

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}
}  // namespace

platform::Result<std::string> resolveProjectRoot(const std::string& configPath) {
  std::string p = configPath;
  if (!p.starts_with("/")) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return platform::fail(fmt::format("getwd: {}", std::strerror(errno)));
    p = std::string(buf) + "/" + p;
  }
  std::string clean = platform::http::cleanSlashPath(p);
  auto slash = clean.rfind('/');
  // For "/app.yaml" the last slash is at 0, and the general case below would return "" instead of
  // the root.
  if (slash == 0) return std::string("/");
  return clean.substr(0, slash);
}

void SetProjectRoot(const std::string& path) {
  std::unique_lock lk(rootMu);
  projectRoot = path;
}

std::string ProjectRoot() {
  std::shared_lock lk(rootMu);
  return projectRoot;
}

std::string listenAddr(const Config* cfg) {
  std::string host = "0.0.0.0";
  std::int64_t port = 8282;
  if (cfg) {
    if (!blank(cfg->server.host)) host = cfg->server.host;
    if (cfg->server.port > 0) port = cfg->server.port;
  }
  return fmt::format("{}:{}", host, port);
}

int inheritedListenFd() {
  const char* v = std::getenv("TILVAR_LISTEN_FD");
  if (!v || !*v) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  // Descriptors 0 to 2 are the standard streams. Trailing text, as in "7x", also gives -1.
  if (*end != '\0' || fd < 3 || fd > 1 << 20) return -1;
  return static_cast<int>(fd);
}

void ClearNeedRestart() { std::remove("./cache/need_restart"); }

}  // namespace core
