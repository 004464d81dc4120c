#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "install/restart.h"
#include "platform/thread/thread_start.h"
#include "support/temp_dir.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SelfRestart, DevelopmentBuildsAreNotRestarted) {
  EXPECT_TRUE(install::isDevBuildExecutable("/home/x/proj/build/CMakeFiles/CMakeTmp/cmTC_1/a.out"));
  EXPECT_TRUE(install::isDevBuildExecutable("/B/CMAKEFILES/t"));
  EXPECT_FALSE(install::isDevBuildExecutable("/opt/tilvar/tilvar"));
  EXPECT_FALSE(install::isDevBuildExecutable("/srv/cmakefiles-tilvar"));
}

TEST(SelfRestart, ReplacesTheImageKeepingPidArgumentsDirectoryAndNoStrayDescriptor) {
  testsupport::TempDir dir;
  ::setenv("TILVAR_RESTART_PROBE", "kept", 1);
  std::string script =
      "printf '%s\\n' \"$@\" > args; echo \"$TILVAR_RESTART_PROBE\" > env; pwd > cwd; echo $$ > pid; "
      "grep SigBlk /proc/self/status > sigblk; exec ls /proc/self/fd > fds";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A descriptor held without close-on-exec (as a careless library might), and blocked
    // signals (as a serving thread might have): neither may reach the new image.
    int leak[2];
    if (::pipe(leak) != 0) ::_exit(98);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto r = install::execSelfInPlace("/bin/sh", {"-c", script, "name", "a b", "q\"u'ote", ""}, dir.path().string());
    ::_exit(r ? 97 : 96);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dir.path() / "pid"), std::to_string(child) + "\n");
  EXPECT_EQ(slurp(dir.path() / "args"), "a b\nq\"u'ote\n\n");
  EXPECT_EQ(slurp(dir.path() / "env"), "kept\n");
  EXPECT_EQ(slurp(dir.path() / "cwd"), std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(slurp(dir.path() / "sigblk"), "SigBlk:\t0000000000000000\n");
  // 0-2, plus the descriptor ls itself opens on the folder.
  std::istringstream list(slurp(dir.path() / "fds"));
  for (std::string fd; list >> fd;) EXPECT_LE(std::stoi(fd), 3) << fd;
}

TEST(SelfRestart, FailedExecReportsAndKeepsRunning) {
  auto r = install::execSelfInPlace("/nonexistent/tilvar", {}, std::filesystem::current_path().string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/tilvar"), std::string::npos) << r.error().message;
}

// A refused thread start leaves the restart unscheduled (the wizard asks for a restart by hand)
// and the process running. Scheduling happens once per process: checked in a child.
TEST(SelfRestart, RefusedThreadLeavesTheRestartUnscheduled) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::thread::FailNextStartsForTest(1);
    bool scheduled = install::ScheduleInstallSelfRestart();
    ::_exit(scheduled ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
