/*
 * Gives a test its own database and takes it away again. TestDatabase::create() uses a
 * one-connection admin pool to create the database, then opens a second pool inside it and may
 * import the schema. The destructor closes that second pool, drops the database through the admin
 * pool and closes this too. DBTest::SetUp() drives the whole path for fixtures.
 */
#include "support/test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace testsupport {

namespace {

// A variable that is set but empty counts as unset and yields the default.
std::string env(const char* name, const char* dflt = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

// The pid separates parallel processes, the counter separates calls within one, and the random
// part avoids leftovers from an earlier process with the same pid.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("tvt_{}_{}_{:08x}", getpid(), counter++, rd());
}

}  // namespace

std::optional<platform::db::Options> testDBServerOptions() {
  if (env("TILVAR_TEST_DB_HOST").empty()) return std::nullopt;
  platform::db::Options o;
  o.host = env("TILVAR_TEST_DB_HOST");
  o.port = env("TILVAR_TEST_DB_PORT", "3306");
  o.user = env("TILVAR_TEST_DB_USER", "root");
  o.password = env("TILVAR_TEST_DB_PASSWORD");
  o.database.clear();
  o.maxOpen = 10;
  o.maxIdle = 4;
  return o;
}

std::string schemaScriptPath() { return std::string(TILVAR_SOURCE_DIR) + "/site/install/database.sql"; }

platform::Result<std::unique_ptr<TestDatabase>> TestDatabase::create(bool importSchema) {
  auto server = testDBServerOptions();
  if (!server) return platform::fail(kNoTestDB);
  // From here an early return runs the destructor, which copes with a half-built object: null
  // pools are skipped and the drop uses IF EXISTS.
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->name_ = uniqueName();

  platform::db::Options adminOpts = *server;
  adminOpts.maxOpen = 1;
  auto admin = platform::db::Pool::Open(adminOpts);
  if (!admin) return std::unexpected(admin.error());
  t->admin_ = *admin;
  auto made = t->admin_->Exec(
      fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", t->name_));
  if (!made) return platform::wrap("create test database", made.error());

  t->opts_ = *server;
  t->opts_.database = t->name_;
  auto db = platform::db::openDatabase(t->opts_);
  if (!db) return platform::wrap("open test database", db.error());
  t->db_ = *db;
  if (importSchema) {
    if (auto r = t->importFile(schemaScriptPath()); !r) return platform::wrap("import schema", r.error());
  }
  return t;
}

TestDatabase::~TestDatabase() {
  if (db_) db_->Close();
  if (admin_) {
    (void)admin_->Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    admin_->Close();
  }
}

platform::Result<void> TestDatabase::execScript(std::string_view script) {
  // One session runs the whole script, so a SET in one statement still holds for the later ones.
  // An error carries the first 80 characters of its statement.
  auto session = db_->GetDB()->Acquire();
  if (!session) return std::unexpected(session.error());
  for (const auto& stmt : platform::db::splitSQLStatements(script)) {
    if (auto r = session->Exec(stmt); !r) return platform::wrap(stmt.substr(0, 80), r.error());
  }
  return {};
}

platform::Result<void> TestDatabase::importFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return execScript(ss.str());
}

// importSchema() is virtual and works here because gtest calls SetUp() after the fixture is fully
// constructed.
void DBTest::SetUp() {
  if (!testDBServerOptions()) GTEST_SKIP() << kNoTestDB;
  auto made = TestDatabase::create(importSchema());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  tdb = std::move(*made);
}

}  // namespace testsupport
