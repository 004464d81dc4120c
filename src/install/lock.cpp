/*
 * Writes and removes the install lock and guards the wizard's changing endpoints. claimInstallLock
 * creates the lock exclusively, releaseInstallLock undoes such a claim, and createInstallLock
 * writes the lock without that test and adds the restart marker. The two reject functions write a
 * JSON refusal and return true, after which the caller must stop; false means nothing was written.
 * The paths are relative, so they depend on the working directory of the process.
 */
#include "install/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/install_lock.h"
#include "install/wizard_json.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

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

platform::Result<void> claimInstallLock(bool& alreadyInstalled) {
  alreadyInstalled = false;
  if (auto r = ensureCacheDir(); !r) return r;
  // O_EXCL makes the test and the creation one step; a separate existence check would let two
  // installs both pass it. EEXIST is the loser's case, while other errors, such as a directory
  // without write permission, leave alreadyInstalled false.
  int fd = ::open(kLockFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    alreadyInstalled = errno == EEXIST;
    return platform::fail(std::string("open ") + kLockFile + ": " + std::strerror(errno));
  }
  std::string body = core::installLockBody();
  std::string_view rest = body;
  // write may take fewer bytes than asked, so the loop drops the written part and goes on: of 30
  // bytes with 12 written, 18 remain. An interrupting signal (EINTR) just repeats the call.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before close and unlink, which may change errno. The file has to
      // go, since a leftover would make the next claim fail with EEXIST.
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(kLockFile);
      return platform::fail(std::string("write ") + kLockFile + ": " + err);
    }
    rest.remove_prefix(std::size_t(n));
  }
  // close can be the first call to report a failed write, so its result decides whether the claim
  // stands.
  if (::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(kLockFile);
    return platform::fail(std::string("close ") + kLockFile + ": " + err);
  }
  return {};
}

// Removes the file without checking who created it, so call it only after a successful claim of
// one's own.
void releaseInstallLock() { ::unlink(kLockFile); }

namespace {

std::string lowerTrimmed(std::string_view s) {
  return platform::text::ToLowerASCII(platform::text::TrimASCIISpaceView(s));
}

// "http://Host:8282" -> "host:8282"; a default port is dropped. "" when not an origin.
std::string originAuthority(std::string_view origin) {
  std::string o = lowerTrimmed(origin);
  std::string_view rest = o;
  std::string_view defaultPort;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    defaultPort = ":80";
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    defaultPort = ":443";
  } else {
    return "";
  }
  // An origin is scheme, host and port alone, so a path, user part or blank makes it unusable. The
  // literal "null" has no scheme and has already ended above.
  if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string_view::npos) return "";
  if (rest.ends_with(defaultPort)) rest.remove_suffix(defaultPort.size());
  return std::string(rest);
}

bool sameHost(const std::string& authority, std::string_view hostHeader) {
  std::string h = lowerTrimmed(hostHeader);
  if (h.empty()) return false;
  if (h == authority) return true;
  // A Host with the scheme's default port written out.
  for (std::string_view port : {":80", ":443"})
    if (h.ends_with(port) && h.substr(0, h.size() - port.size()) == authority) return true;
  return false;
}

}  // namespace

std::string foreignWizardPost(const platform::http::Request& r) {
  // A request without Origin is judged by its content type alone.
  if (r.header.has("Origin")) {
    std::string authority = originAuthority(r.header.get("Origin"));
    bool own = !authority.empty() && sameHost(authority, r.host.empty() ? r.header.get("Host") : r.host);
    // Behind a reverse proxy the browser's host is the one the proxy forwards.
    if (!own && !authority.empty()) {
      std::string fwd = r.header.get("X-Forwarded-Host");
      own = sameHost(authority, std::string_view(fwd).substr(0, fwd.find(',')));
    }
    if (!own) return "origin";
  }
  std::string type = r.header.get("Content-Type");
  // Parameters are cut off first: "application/json; charset=utf-8" is compared as
  // "application/json".
  if (lowerTrimmed(std::string_view(type).substr(0, type.find(';'))) != "application/json") return "content-type";
  return "";
}

bool rejectForeignWizardPost(platform::http::Request& r, platform::http::ResponseWriter& w) {
  std::string why = foreignWizardPost(r);
  if (why.empty()) return false;
  if (why == "origin") {
    writeInstallJSON(w, {{"success", false}, {"error_code", 403}, {"message", "Cross-origin request refused"}}, 403);
  } else {
    writeInstallJSON(w,
                     {{"success", false}, {"error_code", 400}, {"message", "Content-Type must be application/json"}},
                     400);
  }
  return true;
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
