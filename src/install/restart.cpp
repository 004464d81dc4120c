#include "install/restart.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/startup.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"

extern char** environ;

namespace install {

namespace {

// The try-compile scratch folders CMake builds and runs throwaway programs in.
constexpr std::string_view kDevBuildMarker = "/cmakefiles/";

struct RestartState {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::function<bool()> override;
};

RestartState& st() {
  static RestartState s;
  return s;
}

std::once_flag g_once;
bool g_scheduled = false;

std::string executablePath(std::string& err) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) {
    err = std::string("readlink /proc/self/exe: ") + std::strerror(errno);
    return "";
  }
  buf[n] = '\0';
  // A replaced binary reads as "path (deleted)"; the path is what we start again.
  std::string p(buf, static_cast<std::size_t>(n));
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return p;
}

}  // namespace

// The process's arguments without the program name, as the kernel keeps them.
std::vector<std::string> commandLineArgs() {
  std::vector<std::string> out;
  auto text = platform::fs::ReadFile("/proc/self/cmdline");
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

bool isDevBuildExecutable(std::string_view path) {
  std::string l(path);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return l.find(kDevBuildMarker) != std::string::npos;
}

bool CanInstallSelfRestart() {
  std::string err;
  std::string exe = executablePath(err);
  return !exe.empty() && !isDevBuildExecutable(exe);
}

void setInstallSelfRestartForTests(std::function<bool()> fn) {
  std::lock_guard lk(st().mu);
  st().override = std::move(fn);
}

void answerWritten() {
  std::lock_guard lk(st().mu);
  st().answered = true;
  st().cv.notify_all();
}

namespace {

// Marks every descriptor above 2 close-on-exec. Marking instead of closing keeps the
// numbers valid for threads still using them until the exec itself ends those threads.
void markDescriptorsCloseOnExec() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  rlimit rl{};
  int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20)
                ? static_cast<int>(rl.rlim_cur)
                : 65536;
  for (int fd = 3; fd < top; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

platform::Result<void> execSelfInPlace(const std::string& exe, const std::vector<std::string>& args,
                                       const std::string& dir) {
  std::vector<std::string> words = {exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (::chdir(dir.c_str()) != 0) return platform::fail(std::string("chdir ") + dir + ": " + std::strerror(errno));
  // The new image must answer Ctrl+C and SIGTERM even when this thread blocked them.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  markDescriptorsCloseOnExec();
  // A listening socket handed down at start goes on to the new image, which serves it
  // again: the port stays the same and connections made meanwhile wait in its queue.
  if (int fd = core::inheritedListenFd(); fd >= 0) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  ::execve(exe.c_str(), argv.data(), environ);
  return platform::fail(std::string("exec ") + exe + ": " + std::strerror(errno));
}

bool ScheduleInstallSelfRestart() {
  {
    std::lock_guard lk(st().mu);
    if (st().override) return st().override();
  }
  if (!CanInstallSelfRestart()) {
    platform::log::printf(
        "[install] self-restart skipped: the executable is a temporary development build; restart it yourself");
    return false;
  }
  std::call_once(g_once, [] {
    std::string err;
    std::string exe = executablePath(err);
    if (exe.empty()) {
      platform::log::printf("[install] self-restart: {}", err);
      return;
    }
    if (char* real = ::realpath(exe.c_str(), nullptr)) {
      if (*real) exe = real;
      std::free(real);
    }
    std::string dir = ".";
    if (char* cwd = ::getcwd(nullptr, 0)) {
      dir = cwd;
      std::free(cwd);
    }
    std::vector<std::string> args = commandLineArgs();
    {
      // Only the answer of the request that scheduled the restart counts.
      std::lock_guard lk(st().mu);
      st().answered = false;
    }
    bool started = platform::thread::startDetached("[install] self-restart failed", [exe, args, dir] {
      {
        // The answer must be out before the process ends; give up waiting after a while.
        std::unique_lock lk(st().mu);
        st().cv.wait_for(lk, std::chrono::seconds(10), [] { return st().answered; });
      }
      // Give the client time to read the answer before the connection closes with the image.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      platform::log::printf("[install] self-restart: replacing the process image");
      platform::log::flush();
      auto r = execSelfInPlace(exe, args, dir);
      platform::log::printf("[install] self-restart spawn failed: {}", r.error().message);
    });
    if (!started) {
      // Not scheduled: the wizard then asks for a restart by hand.
      platform::log::printf("[install] self-restart: {}", "could not start a background thread");
      return;
    }
    g_scheduled = true;
  });
  return g_scheduled;
}

}  // namespace install
