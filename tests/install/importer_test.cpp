/*
 * Runs the schema import against a real test database, mostly through the import-database endpoint
 * and in two tests by calling the install functions directly. The fixture creates an empty
 * database and points config.json at it; a test then writes or copies install/database.sql, starts
 * the import and checks both the returned sql_records and the tables themselves. The records are
 * the import's own account of its work, so their order and numbers are checked as closely as the
 * result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "install/importer.h"
#include "support/test_db.h"
#include "wizard_fixture.h"

namespace {

using wizardtest::WizardTest;

class ImporterTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    // GTEST_SKIP returns from SetUp and the test body does not run, so nothing below needs to
    // handle a missing server.
    if (!testsupport::testDBServerOptions()) GTEST_SKIP() << testsupport::kNoTestDB;
    auto made = testsupport::TestDatabase::create(false);
    ASSERT_TRUE(made) << made.error().message;
    tdb = std::move(*made);
    const auto& o = tdb->options();
    write("config.json", fmt::format(R"({{"database":{{"host":"{}","port":"{}","user":"{}","password":"{}","database":"{}"}}}})",
                                     o.host, o.port, o.user, o.password, tdb->name()));
  }
  // A failed query gives -1, which cannot be mistaken for an empty table.
  int64_t count(const std::string& sql, const platform::db::Args& args = {}) {
    auto v = tdb->db().GetOnePrepared(sql, args);
    return v ? platform::db::toInt64(*v) : -1;
  }
  // Compares the name with = and not LIKE, so an underscore stands only for itself.
  bool tableExists(const std::string& name) {
    return count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                 {tdb->name(), name}) > 0;
  }
  // An absent, null or non-array sql_records gives an empty list; tests that need records must
  // check for that.
  std::vector<std::string> records(const platform::json::OrderedJson& j) {
    std::vector<std::string> out;
    if (j.contains("sql_records") && j["sql_records"].is_array())
      for (auto& r : j["sql_records"]) out.push_back(r.get<std::string>());
    return out;
  }

  std::unique_ptr<testsupport::TestDatabase> tdb;
};

TEST_F(ImporterTest, ImportsTheSchemaScriptAndKeepsForeignTables) {
  copySource("site/install/database.sql", "install/database.sql");
  // tl_stale has the tl_ prefix and must go. tlx_keep would match too if the underscore were read
  // as a LIKE wildcard, and keep_me does not match at all; both must survive.
  ASSERT_TRUE(tdb->execScript("CREATE TABLE tlx_keep (id INT); CREATE TABLE tl_stale (id INT);"
                              "CREATE TABLE keep_me (id INT);"
                              "INSERT INTO tlx_keep VALUES (7)"));

  auto ans = postJSON("/api/install/import-database", "{}");
  ASSERT_EQ(ans.status, 200);
  EXPECT_EQ(ans.header.get("Content-Type"), "application/json");
  auto j = ans.json();
  ASSERT_EQ(j["success"], true) << ans.body;
  EXPECT_EQ(j["message"], "Database schema imported successfully");
  EXPECT_FALSE(j.contains("error"));

  auto recs = records(j);
  ASSERT_FALSE(recs.empty());
  // Run numbers rise without gaps; the CREATE TABLE lines come first.
  int last = 0;
  bool pastTables = false;
  for (const auto& line : recs) {
    ASSERT_EQ(line[0], '[') << line;
    // stoi stops at the bracket, so "[12] ..." gives 12. Equal neighbours are allowed because a
    // drop and the create that follows it share one number.
    int n = std::stoi(line.substr(1));
    EXPECT_TRUE(n == last || n == last + 1) << line;
    last = n;
    EXPECT_EQ(line.find("✗"), std::string::npos) << line;
    bool table = line.find("CREATE TABLE") != std::string::npos;
    if (!table) pastTables = true;
    EXPECT_FALSE(table && pastTables) << "table created after other statements: " << line;
  }
  EXPECT_NE(recs[0].find("] ✓ OK: CREATE TABLE tl_users"), std::string::npos) << recs[0];

  EXPECT_TRUE(tableExists("tl_users"));
  EXPECT_TRUE(tableExists("tl_monitors"));
  EXPECT_FALSE(tableExists("tl_stale"));
  EXPECT_TRUE(tableExists("tlx_keep"));
  EXPECT_TRUE(tableExists("keep_me"));
  // The row put in before the import is still there, so the table was left alone and not dropped
  // and made again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tlx_keep"), 1);
}

// The script starts with an INSERT, yet CREATE TABLE runs first and the rest follow in script
// order. The old keep_t lacks the tl_ prefix, so it is dropped only when its own CREATE comes up,
// under the same number 1. A duplicate key is recorded as already existing and does not stop the
// import.
TEST_F(ImporterTest, RunOrderAndRecordLines) {
  write("install/database.sql",
        "INSERT INTO keep_t (id, note) VALUES (1, 'C:\\\\');\n"
        "CREATE TABLE keep_t (id INT PRIMARY KEY, note VARCHAR(20));\n"
        "CREATE INDEX idx_note ON keep_t (note);\n"
        "ALTER TABLE keep_t ADD extra INT;\n"
        "INSERT INTO keep_t (id, note) VALUES (1, 'dup');\n");
  ASSERT_TRUE(tdb->execScript("CREATE TABLE keep_t (old INT)"));
  auto j = postJSON("/api/install/import-database", "{}").json();
  ASSERT_EQ(j["success"], true) << platform::json::Marshal(j);
  EXPECT_EQ(records(j), (std::vector<std::string>{
                            "[1] ✓ Dropped table: keep_t",
                            "[1] ✓ OK: CREATE TABLE keep_t",
                            "[2] ✓ OK: CREATE INDEX ON keep_t",
                            "[3] ✓ OK: ALTER TABLE keep_t ADD extra INT",
                            "[4] ✓ OK: INSERT INTO keep_t (id, note) VALUES (1, 'C:\\\\')",
                            "[5] ✓ Already exists: INSERT INTO keep_t (id, note) VALUES (1, 'dup')",
                        }));
  auto note = tdb->db().GetOnePrepared("SELECT note FROM keep_t WHERE id = 1");
  ASSERT_TRUE(note);
  // Four backslashes in the C++ source are two in the script, which MySQL reads as the single one
  // stored.
  EXPECT_EQ(platform::db::toString(*note), "C:\\");
}

TEST_F(ImporterTest, AFailingStatementStopsTheImportWithTheRecordsSoFar) {
  write("install/database.sql",
        "CREATE TABLE tl_a (id INT);\n"
        "INSERT INTO tl_a VALUES (1);\n"
        "INSERT INTO tl_a VALUES (oops syntax;\n"
        "INSERT INTO tl_a VALUES (3);\n"
        "CREATE TABLE tl_b (id INT);\n");
  auto j = postJSON("/api/install/import-database", "{}").json();
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["message"], "Database schema import failed, installation aborted");
  std::string err = j["error"].get<std::string>();
  // The failing statement is third in the script but fourth to run, because CREATE TABLE tl_b
  // moves ahead of the inserts.
  EXPECT_TRUE(err.starts_with("SQL execution failed [4]: ")) << err;
  auto recs = records(j);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], "[1] ✓ OK: CREATE TABLE tl_a");
  EXPECT_EQ(recs[1], "[2] ✓ OK: CREATE TABLE tl_b");
  EXPECT_EQ(recs[2], "[3] ✓ OK: INSERT INTO tl_a VALUES (1)");
  EXPECT_TRUE(recs[3].starts_with("[4] ✗ Failed: INSERT INTO tl_a VALUES (oops syntax (error: ")) << recs[3];
  // The row with 1 stays and the insert of 3 never ran: a failure stops the import without undoing
  // what came before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tl_a"), 1);
  EXPECT_TRUE(tableExists("tl_b"));
}

TEST_F(ImporterTest, ForeignKeyChecksAreBackOnAfterAFailure) {
  write("install/database.sql", "CREATE TABLE tl_a (id INT); SELECT * FROM no_such_table;");
  // Two connections: the import holds one, its lookups use the other; afterwards both
  // must have the checks on.
  auto pool = platform::db::Pool::Open([&] {
    auto o = tdb->options();
    o.database = tdb->name();
    o.maxOpen = 2;
    o.maxIdle = 2;
    return o;
  }());
  ASSERT_TRUE(pool);
  platform::db::MySQLDatabase two(*pool);
  // Called directly, because the test needs its own pool to look at the connections afterwards.
  auto res = install::initDatabaseWithRecords(two, "mysql", tdb->name());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.records.size(), 2u);
  // Both are held at once, so they are two different sessions; the setting belongs to a session,
  // so each one has to be asked.
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*pool)->Stats().opened, 2);
  for (auto* s : {&*a, &*b}) {
    auto rows = s->Query("SELECT @@SESSION.foreign_key_checks AS v");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(platform::db::toInt64((*rows)[0], "v"), 1);
  }
}

TEST_F(ImporterTest, ScriptProblemsBeforeAnyStatement) {
  auto missing = postJSON("/api/install/import-database", "{}").json();
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(missing["error"], "SQL file not found (./install/database.sql)");
  // Problems with the script give null records, while the config error at the end gives an empty
  // array.
  EXPECT_TRUE(missing["sql_records"].is_null());

  write("install/database.sql", "-- nothing here\n/* at all */\n");
  auto empty = postJSON("/api/install/import-database", "{}").json();
  EXPECT_EQ(empty["error"], "SQL file is empty or invalid (./install/database.sql)");
  EXPECT_TRUE(empty["sql_records"].is_null());

  // The script is still the empty one from above, so an answer about the user shows that the
  // config is checked first.
  write("config.json", R"({"database":{"user":""}})");
  auto noUser = postJSON("/api/install/import-database", "{}");
  EXPECT_EQ(noUser.body,
            "{\"message\":\"Database user not configured. Please configure config.json first.\",\"sql_records\":[],"
            "\"success\":false}\n");
}

// In a LIKE pattern an unescaped tl_ would also match tlxusers, so that table is the one that
// tells the two readings apart.
TEST_F(ImporterTest, ResetDropsOnlyThePrefixTakenLiterally) {
  ASSERT_TRUE(tdb->execScript("CREATE TABLE tl_users (id INT); CREATE TABLE tlxusers (id INT);"
                              "CREATE TABLE other (id INT)"));
  ASSERT_TRUE(install::dropAllMySQLTables(tdb->db(), tdb->name(), "tl_"));
  EXPECT_FALSE(tableExists("tl_users"));
  EXPECT_TRUE(tableExists("tlxusers"));
  EXPECT_TRUE(tableExists("other"));
  EXPECT_EQ(install::dropAllMySQLTables(tdb->db(), "", "tl_").error().message, "database name is empty");
}

}  // namespace

namespace {

TEST_F(ImporterTest, ConcurrentImportsRunOneAfterAnother) {
  copySource("site/install/database.sql", "install/database.sql");
  std::vector<std::string> bodies(3);
  std::vector<std::thread> threads;
  // Each thread writes only to its own string, and the vector keeps its size while they run, so no
  // lock is needed.
  for (auto& b : bodies) threads.emplace_back([&] { b = postJSON("/api/install/import-database", "{}").body; });
  for (auto& t : threads) t.join();
  // Interleaved runs would drop each other's tables mid-way and record failed statements; serial
  // runs each record the whole script, every statement OK, exactly as a lone run does.
  std::vector<std::vector<std::string>> runs;
  for (const auto& b : bodies) {
    auto j = platform::json::OrderedJson::parse(b);
    EXPECT_EQ(j["success"], true) << b;
    runs.push_back(records(j));
    for (const auto& line : runs.back()) EXPECT_EQ(line.find("✗"), std::string::npos) << line;
  }
  // A run on its own afterwards gives the reference. It also starts with the tables already
  // present, and must still record the same lines.
  auto loneAnswer = postJSON("/api/install/import-database", "{}");
  auto lone = records(loneAnswer.json());
  // Without this, runs that all returned no records would compare as equal and pass.
  ASSERT_FALSE(lone.empty()) << loneAnswer.body;
  for (const auto& r : runs) EXPECT_EQ(r, lone);
  EXPECT_TRUE(tableExists("tl_users"));
}

}  // namespace
