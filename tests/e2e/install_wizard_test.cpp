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

// Database step, schema import and the administrator, as the wizard page sends them.
platform::json::OrderedJson completeWizard(E2EServer& s, testsupport::TestDatabase& tdb) {
  const auto& o = tdb.options();
  auto check = s.request("POST", "/api/install/check-config", {{"Content-Type", "application/json"}},
                         fmt::format(R"({{"db_host":"{}","db_port":"{}","db_user":"{}","db_pass":"{}","db_name":"{}"}})",
                                     o.host, o.port, o.user, o.password, tdb.name()));
  EXPECT_EQ(json(check)["success"], true) << (check ? check->body : s.log());
  auto imported = s.request("POST", "/api/install/import-database", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(json(imported)["success"], true) << (imported ? imported->body : s.log());
  auto done = s.request("POST", "/api/install", {{"Content-Type", "application/json"}},
                        R"({"admin_username":"admin","admin_password":"Wizard-2026","admin_email":"admin@example.test"})");
  EXPECT_EQ(json(done)["success"], true) << (done ? done->body : s.log());
  return json(done);
}

// The restarted process logs this once it serves in installed mode (on the socket it kept,
// which listened throughout).
constexpr std::string_view kInstalledStartLine = "监听 http://";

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
  pid_t pid = before[0];
  std::string stdinBefore = readLink(fmt::format("/proc/{}/fd/0", pid));

  auto oldSockets = sockets(pid);
  ASSERT_FALSE(oldSockets.empty());
  // The listening socket the harness handed down (descriptor 3) is the one that carries on.
  std::string listener = readLink(fmt::format("/proc/{}/fd/3", pid));
  ASSERT_EQ(oldSockets.erase(listener), 1u) << listener;
  std::size_t logFrom = s.log().size();
  auto dj = completeWizard(s, *tdb);
  ASSERT_EQ(dj["success"], true);
  EXPECT_EQ(dj["data"]["auto_restart"], true);

  // The process replaces its image in place: same pid (a terminal or supervisor keeps it in
  // the foreground), the handed-down listener kept and every other socket gone, the same
  // arguments and standard input.
  ASSERT_TRUE(s.waitForLog(kInstalledStartLine, logFrom)) << s.log();
  EXPECT_TRUE(s.running());
  EXPECT_EQ(serversIn(dir), std::vector<pid_t>{pid});
  std::string cmdline = readFile(fmt::format("/proc/{}/cmdline", pid));
  EXPECT_NE(cmdline.find(s.dir() + "/config.json"), std::string::npos) << cmdline;
  EXPECT_EQ(readLink(fmt::format("/proc/{}/fd/0", pid)), stdinBefore);
  for (const auto& sock : sockets(pid)) EXPECT_FALSE(oldSockets.contains(sock)) << sock << " inherited";
  EXPECT_EQ(readLink(fmt::format("/proc/{}/fd/3", pid)), listener);

  // Installed mode: the wizard is closed and "/" is no longer the restart notice.
  auto root = s.get("/");
  ASSERT_TRUE(root) << s.log();
  EXPECT_EQ(root->status, 200) << root->body;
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

  // SIGINT (Ctrl+C in the terminal of make run) ends the restarted server.
  ::kill(pid, SIGINT);
  EXPECT_TRUE(s.waitExit(std::chrono::seconds(20)).has_value()) << s.log();
}

// Started with a configuration file of another name, the wizard writes that file: it is
// the one the restarted process loads.
TEST(InstallWizardE2E, ConfigurationFileNamedOnTheCommandLineIsTheOneWritten) {
  TILVAR_TEST_DB(tdb, false);
  E2EServer s;
  for (const char* part : {"install", "language", "template", "migrations"})
    s.copyFromSource(std::string("site/") + part, part);
  s.writeFile("prod.json", fmt::format(R"({{"server":{{"host":"127.0.0.1","port":{}}}}})", s.port()));
  ASSERT_TRUE(s.start({s.dir() + "/prod.json"})) << s.log();

  std::size_t logFrom = s.log().size();
  auto dj = completeWizard(s, *tdb);
  ASSERT_EQ(dj["success"], true);
  ASSERT_TRUE(s.waitForLog(kInstalledStartLine, logFrom)) << s.log();
  EXPECT_FALSE(s.exists("config.json"));
  auto cfg = platform::json::Parse(readFile(s.dir() + "/prod.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["database"]["database"], tdb->name());
  EXPECT_EQ((*cfg)["admin"]["username"], "admin");
  EXPECT_EQ((*cfg)["server"]["port"], s.port());
  EXPECT_EQ(json(s.get("/api/install/check"))["installed"], true);
  auto home = s.get("/");
  ASSERT_TRUE(home) << s.log();
  EXPECT_EQ(home->status, 200) << home->body;
}
