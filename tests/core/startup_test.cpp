#include "core/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(Startup, ListenAddr) {
  core::Config c;
  EXPECT_EQ(core::listenAddr(nullptr), "0.0.0.0:8282");
  EXPECT_EQ(core::listenAddr(&c), "0.0.0.0:8282");
  c.server.host = "  ";
  c.server.port = -5;
  EXPECT_EQ(core::listenAddr(&c), "0.0.0.0:8282");
  c.server.host = "127.0.0.1";
  c.server.port = 18282;
  EXPECT_EQ(core::listenAddr(&c), "127.0.0.1:18282");
  c.server.host = " ::1";  // as written
  EXPECT_EQ(core::listenAddr(&c), " ::1:18282");
}

TEST(Startup, ResolveProjectRoot) {
  char buf[4096];
  ASSERT_TRUE(getcwd(buf, sizeof buf));
  std::string cwd = buf;
  EXPECT_EQ(*core::resolveProjectRoot("config.json"), cwd);
  EXPECT_EQ(*core::resolveProjectRoot("conf/config.json"), cwd + "/conf");
  EXPECT_EQ(*core::resolveProjectRoot("/srv/app/conf/config.json"), "/srv/app/conf");
  EXPECT_EQ(*core::resolveProjectRoot("/srv//app/./x/../config.json"), "/srv/app");
  EXPECT_EQ(*core::resolveProjectRoot("/config.json"), "/");
}
