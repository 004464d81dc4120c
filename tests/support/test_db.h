#pragma once
// A fresh MariaDB database per test.
//
// Test cases run in parallel processes, so each gets a database of its own: uniquely named,
// created on the test server (TILVAR_TEST_DB_HOST/PORT/USER/PASSWORD, set by scripts/test.sh)
// and dropped when the TestDatabase goes away. Without TILVAR_TEST_DB_HOST the test is skipped.
//
//   class MyTest : public testsupport::DBTest {};            // empty database
//   class MyTest : public testsupport::SchemaDBTest {};      // with site/install/database.sql
//   TEST_F(MyTest, X) { auto n = db().GetOnePrepared("SELECT COUNT(*) FROM tl_users"); ... }
//
// Without a fixture:
//   TILVAR_TEST_DB(tdb, /*importSchema=*/true);   // skips or fails the test as needed
//   tdb->db().InsertPrepared(...);
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/db.h"
#include "platform/result.h"

namespace testsupport {

// The test server's settings (no database named); nullopt when TILVAR_TEST_DB_HOST is unset.
std::optional<platform::db::Options> testDBServerOptions();

// The skip message used when no test server is configured.
inline constexpr const char* kNoTestDB = "TILVAR_TEST_DB_HOST is not set; database test skipped (run make test)";

class TestDatabase {
 public:
  // A new empty database; with importSchema, site/install/database.sql is run in it.
  static platform::Result<std::unique_ptr<TestDatabase>> create(bool importSchema = false);
  ~TestDatabase();  // closes the pool and drops the database

  const std::string& name() const { return name_; }
  // Settings that reach this database (for code that opens its own pool).
  const platform::db::Options& options() const { return opts_; }
  platform::db::Database& db() const { return *db_; }
  std::shared_ptr<platform::db::Database> shared() const { return db_; }

  // Runs every statement of an SQL script (see splitSQLStatements), stopping at the first error.
  platform::Result<void> execScript(std::string_view script);
  platform::Result<void> importFile(const std::string& path);

 private:
  TestDatabase() = default;
  std::string name_;
  platform::db::Options opts_;
  std::shared_ptr<platform::db::Pool> admin_;
  std::shared_ptr<platform::db::Database> db_;
};

// Path of the schema script in the source tree.
std::string schemaScriptPath();

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual bool importSchema() const { return false; }
  platform::db::Database& db() { return tdb->db(); }

  std::unique_ptr<TestDatabase> tdb;
};

class SchemaDBTest : public DBTest {
 protected:
  bool importSchema() const override { return true; }
};

}  // namespace testsupport

#define TILVAR_TEST_DB(var, importSchema)                                        \
  if (!::testsupport::testDBServerOptions()) GTEST_SKIP() << ::testsupport::kNoTestDB; \
  auto var##_made = ::testsupport::TestDatabase::create(importSchema);           \
  ASSERT_TRUE(var##_made.has_value()) << var##_made.error().message;             \
  auto var = std::move(*var##_made)
