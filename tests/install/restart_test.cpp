#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "install/restart.h"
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

TEST(SelfRestart, RelaunchGetsItsArgumentsDirectoryAndNoStrayDescriptor) {
  testsupport::TempDir dir;
  // A descriptor this process holds without close-on-exec (as a careless library might).
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  ::setenv("TILVAR_RESTART_PROBE", "kept", 1);
  std::string script =
      "printf '%s\\n' \"$@\" > args; echo \"$TILVAR_RESTART_PROBE\" > env; pwd > cwd; "
      "readlink /proc/$$/fd/0 > stdin; exec ls /proc/self/fd > fds";
  auto started = std::chrono::steady_clock::now();
  auto r = install::startDelayedSelf("/bin/sh", {"-c", script, "name", "a b", "q\"u'ote", ""}, dir.path().string());
  ASSERT_TRUE(r) << r.error().message;
  auto fds = dir.path() / "fds";
  while (!std::filesystem::exists(fds) && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(slurp(dir.path() / "args"), "a b\nq\"u'ote\n\n");
  EXPECT_EQ(slurp(dir.path() / "env"), "kept\n");
  EXPECT_EQ(slurp(dir.path() / "cwd"), std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(slurp(dir.path() / "stdin"), "/dev/null\n");
  // 0-2, plus the descriptor ls itself opens on the folder.
  std::istringstream list(slurp(fds));
  for (std::string fd; list >> fd;) EXPECT_LE(std::stoi(fd), 3) << fd;
  ::close(leak[0]);
  ::close(leak[1]);
}

}  // namespace
