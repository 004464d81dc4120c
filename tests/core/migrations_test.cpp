/*
 * Tests how migration scripts are found, stamped and applied, using script files in a temp folder
 * and a real test database. File names give the ordered list of versions, and those missing from
 * the recorded versions are pending. Stamping records a version without running its script, while
 * applying runs the script and then records it. The fixture must set the process database before
 * core functions are called, and clears it afterwards so that a later test cannot reach a closed
 * one.
 */
#include <gtest/gtest.h>

#include "core/migrations.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

class Migrations : public testsupport::DBTest {
 protected:
  void SetUp() override {
    testsupport::DBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core::setProcessDB(tdb->shared());
  }
  void TearDown() override { core::setProcessDB(nullptr); }

  // Reads the versions back from the database rather than from a result object, so a test sees
  // what was really stored. A read error fails the test and yields an empty list.
  std::vector<int64_t> recorded() {
    auto v = core::listAppliedSchemaVersions(db());
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : std::vector<int64_t>{};
  }

  testsupport::TempDir dir{true};
};

}  // namespace

TEST(MigrationFiles, OnlyWellNamedScriptsCountOncePerVersion) {
  testsupport::TempDir dir(true);
  // One name is good and the others each break a rule: a second version 1, version zero, a capital
  // letter, no dialect, a folder instead of a file, no version at all, and two digits instead of
  // four.
  for (const char* f : {"0001_a.mysql.sql", "0001_b.mysql.sql", "0000_x.mysql.sql", "0002_Bad.mysql.sql",
                        "0003_c.sql", "0004_d.mysql.sql/inner.sql", "readme.txt", "12_short.mysql.sql"})
    dir.write(std::string("migrations/") + f, "SELECT 1;");
  auto list = core::ListSchemaMigrations();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Version, 1);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[0].Dialect, "mysql");
  EXPECT_EQ((*list)[0].Filename, "0001_a.mysql.sql");
  EXPECT_EQ((*list)[0].Path, "migrations/0001_a.mysql.sql");
}

TEST(MigrationFiles, SortedByVersionAndMissingFolderIsEmpty) {
  testsupport::TempDir dir(true);
  auto none = core::ListSchemaMigrations();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  dir.write("migrations/0010_later.mysql.sql", "");
  // Written after version 10, so the order of creation cannot produce the expected order.
  dir.write("migrations/0002_early.mysql.sql", "");
  auto list = core::ListSchemaMigrations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Version, 2);
  EXPECT_EQ((*list)[1].Version, 10);
}

TEST_F(Migrations, NoFolderNothingPending) {
  auto st = core::GetSchemaMigrateStatus();
  ASSERT_TRUE(st) << st.error().message;
  // Empty lists are written as null, not [], and both version numbers fall back to 0.
  EXPECT_EQ(platform::json::Marshal(core::toJson(*st)),
            "{\"schema_current\":0,\"schema_target\":0,\"pending\":null,\"applied\":null}");
  auto r = core::ApplyPendingSchemaMigrations();
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.applied.empty());
}

TEST_F(Migrations, BaselineStampsExistingScriptsOnceWithoutRunningThem) {
  // Each script would leave a table behind if it ran, which the information_schema query further
  // down would count.
  for (int v = 1; v <= 3; ++v)
    dir.write("migrations/000" + std::to_string(v) + "_s" + std::to_string(v) + ".mysql.sql",
              "CREATE TABLE never_run_" + std::to_string(v) + " (id INT)");
  // Not installed: nothing recorded.
  ASSERT_TRUE(core::EnsureSchemaMigrationsReady());
  EXPECT_TRUE(recorded().empty());

  // The lock file marks the site as installed. Without it the call above succeeded but recorded
  // nothing.
  dir.write("cache/install.lock", "x");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(core::EnsureSchemaMigrationsReady());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[schema] baseline stamped to 3 (3 files)"), std::string::npos) << log;
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1, 2, 3}));
  // The backslash makes the underscore literal, since a bare one in LIKE matches any single
  // character.
  auto ran = db().GetOnePrepared("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"
                                 " AND table_name LIKE 'never\\_run%'");
  ASSERT_TRUE(ran);
  EXPECT_EQ(core::toInt64(*ran), 0);

  // A later script stays pending: the baseline is never stamped again.
  dir.write("migrations/0004_s4.mysql.sql", "SELECT 1");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(core::EnsureSchemaMigrationsReady());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto st = core::GetSchemaMigrateStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Current, 3);
  EXPECT_EQ(st->Target, 4);
  ASSERT_EQ(st->Pending.size(), 1u);
  EXPECT_EQ(platform::json::Marshal(core::toJson(*st)),
            "{\"schema_current\":3,\"schema_target\":4,\"pending\":[{\"version\":4,\"name\":\"s4\",\"dialect\":"
            "\"mysql\",\"filename\":\"0004_s4.mysql.sql\"}],\"applied\":[1,2,3]}");

  // Stamping twice records nothing new and fails nothing.
  auto all = core::ListSchemaMigrations();
  ASSERT_TRUE(all);
  // Versions 1 to 3 are already recorded, so version 4 is the one new row; the next call then
  // finds nothing left to add.
  EXPECT_TRUE(core::StampSchemaMigrations(*all));
  EXPECT_TRUE(core::StampAllSchemaMigrationsDB(&db()));
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(core::StampAllSchemaMigrationsDB(nullptr));
}

TEST_F(Migrations, AppliesScriptsWholeAndStopsAtAFailure) {
  // Semicolons inside comments and quoted strings must not split a statement, and a quoted "--"
  // must not start a comment. __PREFIX__ becomes tl_, so the rows are read back from tl_notes.
  dir.write("migrations/0001_notes.mysql.sql",
            "-- a comment line; with a semicolon\n"
            "CREATE TABLE __PREFIX__notes (id INT PRIMARY KEY, body VARCHAR(64));\n"
            "INSERT INTO __PREFIX__notes VALUES (1, 'one; two'), (2, 'it\\'s; fine'), (3, '-- not a comment');\n"
            "/* block; comment */\n");
  dir.write("migrations/0002_broken.mysql.sql",
            "INSERT INTO tl_notes VALUES (4, 'kept');\n"
            "INSERT INTO no_such_table VALUES (1);\n");
  dir.write("migrations/0003_after.mysql.sql", "INSERT INTO tl_notes VALUES (5, 'never');");

  testing::internal::CaptureStderr();
  auto r = core::ApplyPendingSchemaMigrations();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[schema] applied 0001_notes"), std::string::npos) << log;
  EXPECT_EQ(r.applied, (std::vector<int64_t>{1}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message.rfind("迁移 0002 (broken) 失败: ", 0), 0u) << r.error->message;

  auto bodies = db().GetAllPrepared("SELECT id, body FROM tl_notes ORDER BY id");
  ASSERT_TRUE(bodies) << bodies.error().message;
  // Four rows: three from script 1 and one from the start of script 2. Row 5 is missing because
  // the run stopped before script 3.
  ASSERT_EQ(bodies->size(), 4u);
  EXPECT_EQ(core::toString((*bodies)[0], "body"), "one; two");
  EXPECT_EQ(core::toString((*bodies)[1], "body"), "it's; fine");
  EXPECT_EQ(core::toString((*bodies)[2], "body"), "-- not a comment");
  EXPECT_EQ(core::toString((*bodies)[3], "body"), "kept");  // no transaction around a script
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1}));

  // Mended, the rest applies on the next request.
  dir.write("migrations/0002_broken.mysql.sql", "UPDATE tl_notes SET body = 'mended' WHERE id = 4;");
  // Version 2 was not recorded, so its file runs again from the top. The new text updates row 4,
  // as inserting it again would break the primary key.
  auto again = core::ApplyPendingSchemaMigrations();
  EXPECT_FALSE(again.error) << again.error->message;
  EXPECT_EQ(again.applied, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(recorded(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(Migrations, ScriptSharesOneSession) {
  // @greeting lives in one database session. If the statements ran on different connections, the
  // INSERT would store NULL.
  dir.write("migrations/0001_vars.mysql.sql",
            "SET @greeting = 'hello';\n"
            "CREATE TABLE tl_vars (v VARCHAR(16));\n"
            "INSERT INTO tl_vars VALUES (@greeting);\n");
  auto r = core::ApplyPendingSchemaMigrations();
  ASSERT_FALSE(r.error) << r.error->message;
  auto v = db().GetOnePrepared("SELECT v FROM tl_vars");
  ASSERT_TRUE(v);
  EXPECT_EQ(core::toString(*v), "hello");
}

TEST(MigrationsNoDB, RefuseWithoutDatabase) {
  core::setProcessDB(nullptr);
  EXPECT_EQ(core::GetSchemaMigrateStatus().error().message, "数据库未连接");
  EXPECT_EQ(core::ApplyPendingSchemaMigrations().error->message, "数据库未连接");
  // Even an empty list is refused, so the missing database is noticed although there is nothing to
  // stamp.
  EXPECT_EQ(core::StampSchemaMigrations({}).error().message, "数据库未连接");
  // Unlike the calls above, this one treats a missing database as success.
  EXPECT_TRUE(core::EnsureSchemaMigrationsReady());
}
