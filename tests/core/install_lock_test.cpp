/*
 * Checks how a running deployment is told from a fresh one. The presence of cache/install.lock
 * settles it; without the lock, EnsureInstallLockForExisting reads the config, looks for users in
 * the database it names and writes the lock if there are some. Config and lock are found by
 * relative paths, so each test works inside its own temporary directory. The fixture adds a real
 * test database, and its tests vary the database content, the configured name or the cache path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/install_lock.h"
#include "platform/json/json.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

class InstallLock : public testsupport::DBTest {
 protected:
  // Only the database name varies; host and login stay valid, so a refusal can be put down to the
  // name.
  void writeConfig(const std::string& database) {
    const auto& o = tdb->options();
    platform::json::OrderedJson db = {{"host", o.host}, {"port", o.port},         {"user", o.user},
                                      {"password", o.password}, {"database", database}};
    dir.write("config.json", platform::json::Marshal(platform::json::OrderedJson{{"database", db}}));
  }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // With true the directory also becomes the working directory, which the relative paths in these
  // tests rely on.
  testsupport::TempDir dir{true};
};

}  // namespace

TEST(InstallLockFile, PresentLockWinsWithoutConfig) {
  testsupport::TempDir dir(true);
  EXPECT_FALSE(core::IsInstalled());
  EXPECT_FALSE(core::EnsureInstallLockForExisting("config.json"));  // no config at all
  std::filesystem::create_directories("cache/install.lock");  // a directory counts
  EXPECT_TRUE(core::IsInstalled());
  EXPECT_TRUE(core::EnsureInstallLockForExisting("config.json"));
}

TEST_F(InstallLock, ExistingDeploymentWithUsersGetsTheLock) {
  ASSERT_TRUE(tdb->importFile(testsupport::schemaScriptPath()));
  writeConfig(tdb->name());
  // tl_users empty: install mode.
  EXPECT_FALSE(core::EnsureInstallLockForExisting("config.json"));
  EXPECT_FALSE(std::filesystem::exists("cache/install.lock"));

  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_users (username, email, password) VALUES (?, ?, ?)",
                                  {"admin", "a@example.com", "h"}));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(core::EnsureInstallLockForExisting("config.json"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[install] existing deployment detected — wrote cache/install.lock"), std::string::npos) << log;
  EXPECT_EQ(readFile("cache/install.lock"), core::installLockBody());
  EXPECT_EQ(core::installLockBody(), "Tilvar (tilvar) installed!\n");
  // All permission bits are compared, so an extra one fails as well as a missing one.
  EXPECT_EQ(std::filesystem::status("cache/install.lock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists("cache/need_restart"));
}

TEST_F(InstallLock, NoUsersTableOrNoDatabaseNameMeansInstallMode) {
  // The schema was not imported, so tl_users does not exist. That counts as no users, not as an
  // error.
  writeConfig(tdb->name());  // empty database
  EXPECT_FALSE(core::EnsureInstallLockForExisting("config.json"));
  writeConfig("   ");
  EXPECT_FALSE(core::EnsureInstallLockForExisting("config.json"));
  writeConfig("no_such_database_here");
  EXPECT_FALSE(core::EnsureInstallLockForExisting("config.json"));
  EXPECT_FALSE(std::filesystem::exists("cache/install.lock"));
}

TEST_F(InstallLock, UnwritableCacheIsLogged) {
  ASSERT_TRUE(tdb->importFile(testsupport::schemaScriptPath()));
  // Without a user the call would end before it tries to write anything.
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_users (username, password) VALUES ('admin', 'h')"));
  writeConfig(tdb->name());
  // A plain file in the way stops the folder from being created even for root, whom missing write
  // permission would not stop.
  dir.write("cache", "a file where the folder should be");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(core::EnsureInstallLockForExisting("config.json"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[install] auto-create install.lock mkdir failed: "), std::string::npos) << log;
}
