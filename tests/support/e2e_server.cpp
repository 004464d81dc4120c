#include "support/e2e_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#ifndef TILVAR_BINARY_DIR
#define TILVAR_BINARY_DIR "."
#endif
#ifndef TILVAR_SOURCE_DIR
#define TILVAR_SOURCE_DIR "."
#endif

namespace testsupport {

namespace fs = std::filesystem;

extern "C" char** environ;

namespace {

// A listening loopback socket on a port of the kernel's choice; the server process gets it
// handed down, so no other process can take the port between choosing and serving it.
int reserveListener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The lines the server logs once it serves (installed mode, install mode).
constexpr std::string_view kInstalledStartLine = "监听 http://";
constexpr std::string_view kInstallStartLine = "install mode → http://";

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::max<long long>(0, left.count()));
}

// Waits until fd is readable, the deadline passes or a signal interrupts; the caller looks again.
void pollOne(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, msLeft(deadline));
}

}  // namespace

E2EServer::E2EServer() {
  char tmpl[] = "/tmp/tilvar-e2e-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  logPath_ = dir_ + ".log";
  listenFd_ = reserveListener(port_);
}

E2EServer::~E2EServer() {
  stop();
  if (pidFd_ >= 0) ::close(pidFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::remove(logPath_, ec);
}

void E2EServer::writeConfig(std::string json) {
  for (std::size_t at; (at = json.find("PORT")) != std::string::npos;) json.replace(at, 4, std::to_string(port_));
  writeFile("config.json", json);
}

void E2EServer::writeFile(const std::string& rel, const std::string& content) {
  fs::path p = fs::path(dir_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void E2EServer::makeDir(const std::string& rel) { fs::create_directories(fs::path(dir_) / rel); }

bool E2EServer::exists(const std::string& rel) const { return fs::exists(fs::path(dir_) / rel); }

void E2EServer::copyFromSource(const std::string& srcRel, const std::string& destRel) {
  fs::path src = fs::path(TILVAR_SOURCE_DIR) / srcRel;
  if (!fs::exists(src)) return;  // e.g. site/static before the front-end packages are copied in
  fs::path dst = fs::path(dir_) / destRel;
  fs::create_directories(dst.parent_path());
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

bool E2EServer::start(std::vector<std::string> args, std::string cwd, std::chrono::milliseconds timeout) {
  if (args.empty()) args.push_back(dir_ + "/config.json");
  if (cwd.empty()) cwd = dir_;
  std::string bin = std::string(TILVAR_BINARY_DIR) + "/tilvar";
  status_.reset();
  if (listenFd_ < 0) return false;
  // Everything the child needs is built before the fork (only exec-safe calls after it).
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TILVAR_LISTEN_FD=")) env.emplace_back(*e);
  env.emplace_back("TILVAR_LISTEN_FD=3");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Output goes to the log file; created here so it can be watched before the child writes.
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return false;
  std::size_t logFrom = log().size();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (listenFd_ == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(listenFd_, 3) != 3) {
      ::_exit(125);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  if (pid_ < 0) return false;
  // Readable once the process ends (an unreaped child: its pid cannot be reused meanwhile).
  if (pidFd_ >= 0) ::close(pidFd_);
  pidFd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  // The socket listens already; the server is up once it logs its start line.
  return waitForLog(
      [&](std::string_view log) {
        std::size_t from = logFrom > log.size() ? 0 : logFrom;
        return log.find(kInstalledStartLine, from) != std::string_view::npos ||
               log.find(kInstallStartLine, from) != std::string_view::npos;
      },
      timeout);
}

bool E2EServer::waitForLog(std::string_view text, std::size_t from, std::chrono::milliseconds timeout) {
  return waitForLog(
      [&](std::string_view log) { return log.size() >= from && log.find(text, from) != std::string_view::npos; },
      timeout);
}

bool E2EServer::waitForLog(const std::function<bool(std::string_view)>& seen, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every write to the log wakes the watch, and the process's end wakes its pidfd. The watch
  // is set before the first look, so a line written in between still wakes the poll.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  if (::inotify_add_watch(watch, logPath_.c_str(), IN_MODIFY) < 0) {
    ::close(watch);
    return false;
  }
  bool found = false;
  for (;;) {
    if (seen(log())) {
      found = running();
      break;
    }
    if (!running() || msLeft(deadline) == 0) break;
    pollfd p[2] = {{watch, POLLIN, 0}, {pidFd_, POLLIN, 0}};
    ::poll(p, 2, msLeft(deadline));
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  return found;
}

bool E2EServer::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
    return false;
  }
  return true;
}

std::optional<int> E2EServer::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (msLeft(deadline) == 0) return std::nullopt;
    pollOne(pidFd_, deadline);
  }
  return status_;
}

void E2EServer::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
}

std::string E2EServer::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<HttpResponse> E2EServer::get(std::string_view target,
                                           std::vector<std::pair<std::string, std::string>> headers) {
  return httpRequest(port_, "GET", target, std::move(headers));
}

std::optional<HttpResponse> E2EServer::request(std::string_view method, std::string_view target,
                                               std::vector<std::pair<std::string, std::string>> headers,
                                               std::string_view body) {
  return httpRequest(port_, method, target, std::move(headers), body);
}

}  // namespace testsupport
