#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/db/db.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// A private server, killed hard and started again under a pool that is in use.
TEST(DBRestart, NextQueryAfterTheServerIsBackSucceeds) {
  if (!testsupport::testDBServerOptions()) GTEST_SKIP() << testsupport::kNoTestDB;
  testsupport::TempDir dir;
  const std::string script = std::string(TILVAR_SOURCE_DIR) + "/scripts/mariadb.sh";
  const std::string data = dir.path().string();
  std::string port = run("bash " + script + " start " + data + " 2>&1");
  ASSERT_FALSE(port.empty()) << "private MariaDB did not start";
  struct Stop {
    std::string cmd;
    ~Stop() { (void)!system(cmd.c_str()); }
  } stop{"bash " + script + " stop " + data + " >/dev/null 2>&1"};

  platform::db::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.user = "tilvar";
  o.password = "tilvar";
  auto d = platform::db::openDatabase(o);
  ASSERT_TRUE(d) << d.error().message;
  auto& db = **d;
  ASSERT_TRUE(db.UpdatePrepared("CREATE DATABASE r"));
  ASSERT_TRUE(db.UpdatePrepared("CREATE TABLE r.t (id INT)"));
  {
    // Three idle connections that the restart will leave dead.
    auto s1 = db.GetDB()->Acquire();
    auto s2 = db.GetDB()->Acquire();
    auto s3 = db.GetDB()->Acquire();
    ASSERT_TRUE(s1 && s2 && s3);
  }
  ASSERT_EQ(db.GetDB()->Stats().idle, 3);

  std::ifstream pidf(data + "/mysqld.pid");
  pid_t pid = 0;
  pidf >> pid;
  ASSERT_GT(pid, 0);
  // A killed server holds its port and files until every thread has exited, which can take
  // seconds on a loaded machine; its pidfd turns readable at that point.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closePidfd{pidfd};
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "killed server did not exit";  // the time-out only fails the test
  // Until its new parent reaps it the dead server still answers kill -0; the start script
  // must not take the stale pid file for a running server.
  std::filesystem::remove(data + "/mysqld.pid");

  EXPECT_FALSE(db.GetOnePrepared("SELECT 1"));  // down: an error, not a hang
  ASSERT_EQ(run("bash " + script + " start " + data + " " + port + " 2>&1"), port);

  // Both protocols, reads and writes.
  auto one = db.GetOnePrepared("SELECT 1");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(platform::db::toInt64(*one), 1);
  auto ins = db.InsertPrepared("INSERT INTO r.t (id) VALUES (?)", {7});
  EXPECT_TRUE(ins) << ins.error().message;
  auto n = db.GetOnePrepared("SELECT COUNT(*) FROM r.t WHERE id = ?", {7});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(platform::db::toInt64(*n), 1);
}
