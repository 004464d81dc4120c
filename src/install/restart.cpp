#include "install/restart.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/log/log.h"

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

std::string findOnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (d.empty()) d = ".";
    std::string cand = d + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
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

platform::Result<void> startDelayedSelf(const std::string& exe, const std::vector<std::string>& args,
                                        const std::string& dir) {
  std::string sh = findOnPath("sh");
  if (sh.empty()) return platform::fail("exec: \"sh\": executable file not found in $PATH");
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> words = {"sh", "-c", "sleep 1; exec \"$0\" \"$@\"", exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return platform::fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return platform::fail(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    int e = 0;
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) e = errno;
    if (!e && ::chdir(dir.c_str()) != 0) e = errno;
    if (!e) {
      // Nothing but 0-2 (and the close-on-exec error pipe) may reach the new program:
      // the listening socket and the database connections stay with this process.
      unsigned keep = static_cast<unsigned>(errPipe[1]);
      bool closed = (keep == 3 || ::syscall(SYS_close_range, 3u, keep - 1, 0u) == 0) &&
                    ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
      if (!closed)
        for (int fd = 3; fd < 65536; ++fd)
          if (fd != errPipe[1]) ::close(fd);
      ::execve(sh.c_str(), argv.data(), environ);
      e = errno;
    }
    ssize_t ignored = ::write(errPipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do n = ::read(errPipe[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n > 0) return platform::fail(std::string("fork/exec ") + sh + ": " + std::strerror(childErr));
  return {};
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
    g_scheduled = true;
    std::thread([exe, args, dir] {
      {
        // The answer must be out before the process ends; give up waiting after a while.
        std::unique_lock lk(st().mu);
        st().cv.wait_for(lk, std::chrono::seconds(10), [] { return st().answered; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (auto r = startDelayedSelf(exe, args, dir); !r) {
        platform::log::printf("[install] self-restart spawn failed: {}", r.error().message);
        return;
      }
      platform::log::printf("[install] self-restart scheduled; exiting for clean rebinding");
      platform::log::flush();
      ::_exit(0);
    }).detach();
  });
  return g_scheduled;
}

}  // namespace install
