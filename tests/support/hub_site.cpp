#include "support/hub_site.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.h"

namespace testsupport {

namespace fs = std::filesystem;
using nlohmann::json;

// Looks the hub base up in the build's CMake cache. The newline in the search text makes the value
// match to its end, so a longer URL doesn't count; an unreadable cache file gives false.
bool testHubBuild() {
  std::ifstream f(std::string(TILVAR_BINARY_DIR) + "/CMakeCache.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str().find("TILVAR_HUB_BASE_OVERRIDE:STRING=http://hub.tilvar.test\n") != std::string::npos;
}

std::string sha256Hex(const std::string& bytes) {
  auto d = platform::crypto::sha256(bytes);
  return platform::crypto::hexLower(d.data(), d.size());
}

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HubSite::~HubSite() {
  if (watch_ >= 0) ::close(watch_);
}

// The environment is set before the server starts so that the process can inherit it. The names in
// env are unset again whether or not the start worked, while the two TILVAR_TEST_ variables stay
// set.
bool HubSite::start(json sections, const std::vector<std::pair<std::string, std::string>>& env) {
  ::setenv("TILVAR_TEST_RESOLVE", hub.resolveEntry().c_str(), 1);
  ::setenv("TILVAR_TEST_RETRY_PAUSE_MS", "10", 1);
  auto made = InstalledSite::create(std::move(sections));
  if (!made) return false;
  site = std::move(*made);
  admin = site->addUser("root", 1);
  std::error_code ec;
  fs::create_directories(dir() / "cache", ec);
  // The watch exists before the server runs, so its first cache writes are seen too. IN_MOVED_TO
  // also catches files that are renamed into place.
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0 || ::inotify_add_watch(watch_, (dir() / "cache").c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
    return false;
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  bool ok = site->server.start();
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
  return ok;
}

HttpResponse HubSite::call(const std::string& method, const std::string& target, const std::string& body) {
  std::vector<std::pair<std::string, std::string>> h{{"Cookie", admin.cookie}};
  // As the console's script posts its URLSearchParams, empty or not.
  if (method == "POST") h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // A request without an answer marks the test as failed but lets it go on with an empty response
  // of status 0.
  auto r = site->server.request(method, target, h, body);
  EXPECT_TRUE(r) << method << " " << target;
  return r ? *r : HttpResponse{};
}

json HubSite::callJSON(const std::string& method, const std::string& target, const std::string& body) {
  // With exceptions off, a body that isn't JSON yields a discarded value instead of a throw.
  return json::parse(call(method, target, body).body, nullptr, false);
}

// No write is lost between a check and the wait: its event stays queued on watch_ and ends the
// next poll at once. When time runs out, done() gets one last check.
bool HubSite::until(const std::string& file, const std::function<bool()>& done, std::chrono::milliseconds guard) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + guard;
  for (;;) {
    if (done()) return true;
    // Events of earlier writes may still be queued: they only cost one more check.
    for (bool written = false; !written;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return done();
      pollfd p{watch_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done();
      alignas(inotify_event) char buf[8192];
      ssize_t len = ::read(watch_, buf, sizeof buf);
      // Records vary in length: a 16-byte header followed by ev->len name bytes, so a 32-byte name
      // field moves at by 48. A failed read gives -1 and skips the loop.
      for (ssize_t at = 0; at < len;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && file == ev->name) written = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

}  // namespace testsupport
