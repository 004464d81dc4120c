// The whole wizard over HTTP against the built binary: database settings, schema import,
// the first administrator, and the restart into installed mode.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/db/db.h"
#include "platform/json/json.h"
#include "support/e2e_server.h"
#include "support/test_db.h"
#include "user/password.h"

using testsupport::E2EServer;

namespace {

namespace stdfs = std::filesystem;

std::string readLink(const std::string& p) {
  std::error_code ec;
  auto t = stdfs::read_symlink(p, ec);
  return ec ? "" : t.string();
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes running our binary from dir (their working directory).
std::vector<pid_t> serversIn(const std::string& dir) {
  std::vector<pid_t> out;
  std::string bin = stdfs::weakly_canonical(std::string(TILVAR_BINARY_DIR) + "/tilvar").string();
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readLink(e.path().string() + "/exe") != bin) continue;
    if (readLink(e.path().string() + "/cwd") != dir) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// Socket inodes ("socket:[123]") the process holds.
std::set<std::string> sockets(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::string t = readLink(e.path().string());
    if (t.starts_with("socket:")) out.insert(t);
  }
  return out;
}

platform::json::OrderedJson json(const std::optional<testsupport::HttpResponse>& r) {
  if (!r) return {};
  auto j = platform::json::Parse(r->body);
  return j ? *j : platform::json::OrderedJson();
}

}  // namespace

TEST(InstallWizardE2E, FreshProjectInstallsAndRestartsIntoInstalledMode) {
  TILVAR_TEST_DB(tdb, false);
  E2EServer s;
  s.writeConfig(R"({"server":{"host":"127.0.0.1","port":PORT}})");
  for (const char* part : {"install", "language", "template", "migrations"})
    s.copyFromSource(std::string("site/") + part, part);
  ASSERT_TRUE(s.start()) << s.log();
  std::string dir = stdfs::canonical(s.dir()).string();
  auto before = serversIn(dir);
  ASSERT_EQ(before.size(), 1u);
  pid_t oldPid = before[0];

  const auto& o = tdb->options();
  auto check = s.request("POST", "/api/install/check-config", {{"Content-Type", "application/json"}},
                         fmt::format(R"({{"db_host":"{}","db_port":"{}","db_user":"{}","db_pass":"{}","db_name":"{}"}})",
                                     o.host, o.port, o.user, o.password, tdb->name()));
  ASSERT_EQ(json(check)["success"], true) << (check ? check->body : s.log());

  auto imported = s.request("POST", "/api/install/import-database");
  ASSERT_EQ(json(imported)["success"], true) << (imported ? imported->body : s.log());

  auto oldSockets = sockets(oldPid);
  ASSERT_FALSE(oldSockets.empty());
  auto done = s.request("POST", "/api/install", {{"Content-Type", "application/json"}},
                        R"({"admin_username":"admin","admin_password":"Wizard-2026","admin_email":"admin@example.test"})");
  auto dj = json(done);
  ASSERT_EQ(dj["success"], true) << (done ? done->body : s.log());
  EXPECT_EQ(dj["data"]["auto_restart"], true);

  // The old process ends by itself; a new one with the same arguments takes the port.
  ASSERT_EQ(s.waitExit(std::chrono::seconds(10)), 0) << s.log();
  pid_t newPid = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline && newPid < 0) {
    auto now = serversIn(dir);
    if (!now.empty() && testsupport::waitForPort(s.port(), std::chrono::milliseconds(100))) newPid = now[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(newPid, 0) << s.log();
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  } reaper{newPid};

  std::string cmdline = readFile(fmt::format("/proc/{}/cmdline", newPid));
  EXPECT_NE(cmdline.find(s.dir() + "/config.json"), std::string::npos) << cmdline;
  EXPECT_EQ(readLink(fmt::format("/proc/{}/fd/0", newPid)), "/dev/null");
  for (const auto& sock : sockets(newPid)) EXPECT_FALSE(oldSockets.contains(sock)) << sock << " inherited";

  // Installed mode: the wizard is closed and "/" is no longer the restart notice.
  testsupport::HttpResponse root;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = s.get("/");
    if (r) {
      root = *r;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(root.status, 503) << root.body;
  EXPECT_NE(root.status, 0) << s.log();
  EXPECT_NE(s.log().find("监听 http://"), std::string::npos) << s.log();
  EXPECT_EQ(json(s.get("/api/install/check"))["installed"], true);
  auto again = s.request("POST", "/api/install", {{"Content-Type", "application/json"}},
                         R"({"admin_username":"x","admin_password":"Wizard-2026","admin_email":"x@example.test"})");
  EXPECT_EQ(json(again)["message"], "System is already installed. To reinstall, remove ./cache/install.lock first.");
  EXPECT_EQ(json(s.get("/api/install/database-options"))["error_code"], 403);

  auto cfg = platform::json::Parse(readFile(s.dir() + "/config.json"));
  ASSERT_TRUE(cfg);
  std::string secret = (*cfg)["app"]["item_url_secret"].get<std::string>();
  EXPECT_EQ(secret.size(), 55u);
  EXPECT_TRUE(secret.starts_with("tilvar_"));
  EXPECT_EQ((*cfg)["admin"]["username"], "admin");
  auto hash = tdb->db().GetOnePrepared("SELECT password FROM tl_users WHERE username = 'admin'");
  ASSERT_TRUE(hash);
  std::string h = platform::db::toString(*hash);
  EXPECT_TRUE(h.starts_with("$2")) << h;
  EXPECT_TRUE(user::VerifyPassword(h, "Wizard-2026"));
}
