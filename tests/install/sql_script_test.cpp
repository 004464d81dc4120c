/*
 * Pins how an SQL script is cut into statements, how these are ordered for running, how table
 * names are read from them and how one is shortened for display. The tests hand literal strings to
 * free functions and compare the results, so they need no database and share no state. What the
 * splitter returns, statements without comments and closing semicolons, has the form that the
 * other functions are given here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/sql_script.h"

namespace {

using install::splitSQLStatements;
using V = std::vector<std::string>;

// A semicolon ends a statement only outside quotes, back quotes and comments. Outside literals a
// run of white space or a comment shrinks to one blank, so "SELECT 1 -- trailing; comment\n, 2;"
// becomes "SELECT 1 , 2"; inside a literal each byte is kept.
TEST(SplitSQLStatements, Table) {
  struct Case {
    const char* name;
    std::string script;
    V want;
  };
  // Mind the C++ escaping: four backslashes in the source are two in the script. The first escapes
  // the second, so the quote after them closes the literal, whereas \\' in the source is an
  // escaped quote that leaves it open.
  std::vector<Case> cases = {
      {"backslash before the closing quote is itself escaped",
       "INSERT INTO t VALUES ('C:\\\\');\nINSERT INTO t VALUES ('x');",
       {"INSERT INTO t VALUES ('C:\\\\')", "INSERT INTO t VALUES ('x')"}},
      {"escaped quote stays inside", "INSERT INTO t VALUES ('it\\'s; fine');SELECT 1",
       {"INSERT INTO t VALUES ('it\\'s; fine')", "SELECT 1"}},
      {"doubled quotes", "INSERT INTO t VALUES ('a'';b', \"c\"\";d\");SELECT 2",
       {"INSERT INTO t VALUES ('a'';b', \"c\"\";d\")", "SELECT 2"}},
      {"semicolon in back quotes", "CREATE TABLE `a;b` (x INT);SELECT 3", {"CREATE TABLE `a;b` (x INT)", "SELECT 3"}},
      {"comment markers inside literals are text", "INSERT INTO t VALUES ('-- no', '# no', '/* no */');",
       {"INSERT INTO t VALUES ('-- no', '# no', '/* no */')"}},
      {"hash comment line", "# a comment; with a semicolon\nSELECT 1;\n# another\n", {"SELECT 1"}},
      {"dash comment with a semicolon", "SELECT 1 -- trailing; comment\n, 2;", {"SELECT 1 , 2"}},
      {"dash comment right after a word", "SELECT a-- note\nFROM t;", {"SELECT a FROM t"}},
      {"two dashes without a blank are minus signs", "SELECT 5--3;", {"SELECT 5--3"}},
      {"block comment with a semicolon", "SELECT /* x; y */ 1;", {"SELECT 1"}},
      {"block comment stands for a blank", "SELECT/*c*/1;", {"SELECT 1"}},
      {"version comment yields nothing", "/*!40101 SET NAMES utf8mb4 */;\nSELECT 1;", {"SELECT 1"}},
      {"only comments", "-- one\n/* two */\n# three\n\n", {}},
      {"unterminated block comment drops the rest", "SELECT 1; /* open; SELECT 2;", {"SELECT 1"}},
      {"line breaks and blanks outside literals collapse", "CREATE TABLE t (\r\n  a INT,\n\n  b INT\n);",
       {"CREATE TABLE t ( a INT, b INT )"}},
      {"white space inside literals kept", "INSERT INTO t VALUES ('a  b\nc');", {"INSERT INTO t VALUES ('a  b\nc')"}},
      {"last statement needs no semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"empty statements dropped", ";;  ;\n;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSQLStatements(c.script), c.want) << c.name;
}

// Statements are grouped by how they begin, in either case, and keep their script order within a
// group. CREATE TEMPORARY TABLE does not count as a table and REPLACE does not count as an insert:
// both land among the others, so the REPLACE, last in the script, runs before the first INSERT.
TEST(OrderStatements, RunsTablesThenIndexesThenOthersThenInserts) {
  V stmts = {"INSERT INTO a VALUES (1)", "CREATE TABLE a (x INT)", "create unique index i1 ON a (x)",
             "ALTER TABLE a ADD y INT", "SET NAMES utf8mb4", "CREATE TABLE b (x INT)", "CREATE INDEX i2 ON b (x)",
             "insert into b values (2)", "CREATE TEMPORARY TABLE c (x INT)", "REPLACE INTO a VALUES (3)"};
  auto ordered = install::orderStatements(stmts);
  V got;
  for (auto& s : ordered) got.push_back(s.sql);
  EXPECT_EQ(got, (V{"CREATE TABLE a (x INT)", "CREATE TABLE b (x INT)", "create unique index i1 ON a (x)",
                    "CREATE INDEX i2 ON b (x)", "ALTER TABLE a ADD y INT", "SET NAMES utf8mb4",
                    "CREATE TEMPORARY TABLE c (x INT)", "REPLACE INTO a VALUES (3)", "INSERT INTO a VALUES (1)",
                    "insert into b values (2)"}));
}

// Each statement goes through both extractors, and the one it does not suit must return an empty
// string. A quoted name ends at its closing quote, so `db`.`tl_users` gives "db", and a quote that
// never closes gives nothing. An unquoted table name stops at the parenthesis, but an unquoted
// index target runs on to the next blank, hence "tl_monitors(user_id)".
TEST(TableNames, FromCreateTableAndIndex) {
  struct Case {
    std::string stmt;
    std::string create, index;
  };
  std::vector<Case> cases = {
      {"CREATE TABLE IF NOT EXISTS `tl_users` (id INT)", "tl_users", ""},
      {"create table if not exists tl_x(id INT)", "tl_x", ""},
      {"CREATE TABLE \"tl_q\" (id INT)", "tl_q", ""},
      {"CREATE TABLE db.tl_users (id INT)", "db.tl_users", ""},
      {"CREATE TABLE `db`.`tl_users` (id INT)", "db", ""},
      {"CREATE TABLE `broken (id INT)", "", ""},
      {"CREATE INDEX idx ON `tl_users` (`email`)", "", "tl_users"},
      {"CREATE UNIQUE INDEX u ON tl_monitors(user_id)", "", "tl_monitors(user_id)"},
      {"CREATE INDEX u ON 'tl_m' (a)", "", "tl_m"},
      {"SELECT 1", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::extractTableNameFromCreateTable(c.stmt), c.create) << c.stmt;
    EXPECT_EQ(install::extractTableNameFromIndex(c.stmt), c.index) << c.stmt;
  }
}

// The statement is 23 + 250 + 2 = 275 bytes long, so its first 100 bytes are shown and "..." is
// added on top, 103 in all. Exactly 100 bytes pass uncut, and blanks at both ends are trimmed.
TEST(StatementDisplay, CutsAtHundredBytes) {
  std::string longStmt = "INSERT INTO t VALUES ('" + std::string(250, 'x') + "')";
  std::string shown = install::statementDisplay(longStmt);
  EXPECT_EQ(shown, longStmt.substr(0, 100) + "...");
  EXPECT_EQ(install::statementDisplay("  SELECT 1 "), "SELECT 1");
  EXPECT_EQ(install::statementDisplay(std::string(100, 'a')), std::string(100, 'a'));
}

}  // namespace
