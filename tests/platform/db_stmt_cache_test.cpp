// Statements kept prepared on a connection: reuse across schema changes, failures and more
// distinct statements than the cache holds.
#include <gtest/gtest.h>

#include "platform/db/db.h"
#include "support/test_db.h"

using platform::db::toInt64;
using platform::db::toString;

namespace {

class DBStmtCache : public testsupport::DBTest {};

int64_t serverPrepares(platform::db::Database& db) {
  auto r = db.GetAllPrepared("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
  return r && !r->empty() ? std::stoll(toString(r->front(), "Value")) : -1;
}

}  // namespace

TEST_F(DBStmtCache, ReusedStatementsFollowSchemaChangesAndFailures) {
  // One connection, so the session counters see every statement.
  auto opts = tdb->options();
  opts.maxOpen = 1;
  opts.maxIdle = 1;
  auto opened = platform::db::openDatabase(opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto& db = **opened;
  ASSERT_TRUE(db.UpdatePrepared("CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(10))"));

  int64_t before = serverPrepares(db);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(db.InsertPrepared("INSERT INTO t (id, a) VALUES (?, ?)", {i, "x"}));
  // Prepared once, executed five times.
  EXPECT_EQ(serverPrepares(db) - before, 1);

  // A failing execution (duplicate key) does not spoil the next one.
  EXPECT_FALSE(db.InsertPrepared("INSERT INTO t (id, a) VALUES (?, ?)", {1, "dup"}).has_value());
  EXPECT_TRUE(db.InsertPrepared("INSERT INTO t (id, a) VALUES (?, ?)", {6, "y"}).has_value());

  // SELECT * picks up a column added after the statement was first prepared.
  auto row = db.GetRowPrepared("SELECT * FROM t WHERE id = ?", {6});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->count("b"), 0u);
  ASSERT_TRUE(db.UpdatePrepared("ALTER TABLE t ADD COLUMN b INT NOT NULL DEFAULT 7"));
  row = db.GetRowPrepared("SELECT * FROM t WHERE id = ?", {6});
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message);
  EXPECT_EQ(toInt64(**row, "b"), 7);
  EXPECT_EQ(toString(**row, "a"), "y");

  // A dropped and re-created table behind a kept statement.
  ASSERT_TRUE(db.UpdatePrepared("DROP TABLE t"));
  EXPECT_FALSE(db.GetRowPrepared("SELECT * FROM t WHERE id = ?", {6}).has_value());
  ASSERT_TRUE(db.UpdatePrepared("CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(10))"));
  ASSERT_TRUE(db.InsertPrepared("INSERT INTO t (id, a) VALUES (?, ?)", {1, "z"}));
  row = db.GetRowPrepared("SELECT * FROM t WHERE id = ?", {1});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(toString(**row, "a"), "z");

  // Many distinct statements: the oldest are closed, so the server's count stays bounded.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(db.GetOnePrepared("SELECT ? + " + std::to_string(i), {1}).has_value());
  }
  auto open = db.GetAllPrepared("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
  ASSERT_TRUE(open && !open->empty());
  EXPECT_LE(std::stoll(toString(open->front(), "Value")), 200);  // other test processes share the server
}
