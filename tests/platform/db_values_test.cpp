/*
 * Checks the helpers of platform::db that need no server: reading a Value as a number or as text,
 * looking up a column, finding the LIMIT word, validating Options and splitting a script into
 * statements. Each test calls the helpers directly and shares no state with the others, so they
 * can run in any order. The larger ones walk a table of inputs and print the failing input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/db/db.h"

using platform::db::DateTime;
using platform::db::Value;

// Text must be an integer from its first to its last character, so a blank at either end gives 0,
// not 42. Numbers outside the range of int64_t are clamped to its nearest end, and doubles are cut
// toward zero. A float goes through its printed form: 3.0f prints as "3" and passes.
TEST(DBValues, ToInt64) {
  struct Case {
    Value in;
    int64_t want;
  } cases[] = {
      {Value(), 0},
      {Value(int64_t{42}), 42},
      {Value("42"), 42},
      {Value("-17"), -17},
      {Value("+5"), 5},
      {Value(" 42"), 0},
      {Value("42 "), 0},
      {Value("abc"), 0},
      {Value(""), 0},
      {Value("-"), 0},
      {Value("12345678901234567890"), std::numeric_limits<int64_t>::max()},
      {Value("-12345678901234567890"), std::numeric_limits<int64_t>::min()},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(uint64_t{18446744073709551615ull}), std::numeric_limits<int64_t>::max()},
      {Value(uint64_t{7}), 7},
      {Value(3.0f), 3},
      {Value(3.5f), 0},  // printed as "3.5", which is no integer
  };
  for (const auto& c : cases) EXPECT_EQ(platform::db::toInt64(c.in), c.want) << platform::db::toString(c.in);
}

TEST(DBValues, ToString) {
  EXPECT_EQ(platform::db::toString(Value()), "");
  EXPECT_EQ(platform::db::toString(Value(int64_t{7})), "7");
  EXPECT_EQ(platform::db::toString(Value(int64_t{-7})), "-7");
  EXPECT_EQ(platform::db::toString(Value(uint64_t{18446744073709551615ull})), "18446744073709551615");
  // The explicit length keeps the byte after the NUL; built from the bare literal, the string
  // would end at "a".
  EXPECT_EQ(platform::db::toString(Value(std::string("a\0b", 3))), std::string("a\0b", 3));
  EXPECT_EQ(platform::db::toString(Value(2.5)), "2.5");
  DateTime t{2024, 3, 5, 6, 7, 8};
  // Only the 19 characters up to the seconds are compared, which leaves a fraction behind them
  // open.
  EXPECT_EQ(platform::db::toString(Value(t)).substr(0, 19), "2024-03-05 06:07:08");
}

// Looser than toInt64 on text: leading blanks are skipped and the digits before the first other
// character count, so "12abc" is 12. An unsigned value reads as 0 here, while toInt64 keeps it.
TEST(DBValues, SchemaCount) {
  struct Case {
    Value in;
    int64_t want;
  } cases[] = {
      {Value(), 0},
      {Value(int64_t{5}), 5},
      {Value("12abc"), 12},
      {Value("  -3x"), -3},
      {Value("abc"), 0},
      {Value(uint64_t{9}), 0},
      {Value(7.8), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::db::schemaCount(c.in), c.want) << platform::db::toString(c.in);
}

TEST(DBValues, RowShortcutsReadMissingColumnsAsNull) {
  platform::db::Row row{{"id", Value(int64_t{3})}, {"name", Value("x")}};
  EXPECT_EQ(platform::db::toInt64(row, "id"), 3);
  EXPECT_EQ(platform::db::toString(row, "name"), "x");
  EXPECT_EQ(platform::db::toString(row, "missing"), "");
  EXPECT_TRUE(platform::db::column(row, "missing").isNull());
}

// The word matches in either case and may end the text, but a letter, digit or underscore next to
// it makes it part of another name.
TEST(DBValues, LimitWord) {
  EXPECT_FALSE(platform::db::hasLimitWord("SELECT * FROM t"));
  EXPECT_TRUE(platform::db::hasLimitWord("SELECT * FROM t limit 5"));
  EXPECT_TRUE(platform::db::hasLimitWord("SELECT * FROM t LIMIT ?"));
  EXPECT_TRUE(platform::db::hasLimitWord("SELECT * FROM t\nLiMiT\t1"));
  EXPECT_FALSE(platform::db::hasLimitWord("SELECT limited FROM t"));
  EXPECT_FALSE(platform::db::hasLimitWord("SELECT x_limit FROM t"));
  EXPECT_FALSE(platform::db::hasLimitWord("SELECT limit2 FROM t"));
  EXPECT_TRUE(platform::db::hasLimitWord("SELECT a FROM t LIMIT"));
}

TEST(DBValues, OptionsRefuseNamesThatWouldReachSetNames) {
  platform::db::Options o;
  EXPECT_TRUE(platform::db::validateOptions(o));
  for (const char* bad : {"utf8mb4; DROP TABLE x", "utf8 mb4", "utf8'", "utf-8"}) {
    // Starting from defaults again leaves one bad field per check, so a refusal can only come from
    // that field.
    o = {};
    o.charset = bad;
    EXPECT_FALSE(platform::db::validateOptions(o)) << bad;
    o = {};
    o.collation = bad;
    EXPECT_FALSE(platform::db::validateOptions(o)) << bad;
  }
  o = {};
  o.collation = "";  // the character set's default
  EXPECT_TRUE(platform::db::validateOptions(o));
  for (const char* bad : {"abc", "0", "70000", "33 06"}) {
    o = {};
    o.port = bad;
    EXPECT_FALSE(platform::db::validateOptions(o)) << bad;
  }
}

TEST(SQLSplit, RespectsQuotesEscapesAndComments) {
  struct Case {
    const char* script;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"INSERT INTO t VALUES ('a;b');\nSELECT 2", {"INSERT INTO t VALUES ('a;b')", "SELECT 2"}},
      {"INSERT INTO t VALUES ('it\\'s; fine'); SELECT 1", {"INSERT INTO t VALUES ('it\\'s; fine')", "SELECT 1"}},
      {"INSERT INTO t VALUES ('it''s; fine')", {"INSERT INTO t VALUES ('it''s; fine')"}},
      {"INSERT INTO t VALUES (\"x;y\")", {"INSERT INTO t VALUES (\"x;y\")"}},
      {"SELECT `a;b` FROM t", {"SELECT `a;b` FROM t"}},
      {"-- comment; here\nSELECT 1; # another; one\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1 /* block ; comment */ + 1", {"SELECT 1   + 1"}},
      {"/*!40101 SET NAMES utf8mb4 */;\nSELECT 1", {"/*!40101 SET NAMES utf8mb4 */", "SELECT 1"}},
      {"SELECT 1--1", {"SELECT 1--1"}},
      {"  ;\n;  ", {}},
      {"INSERT INTO t VALUES ('--not a comment; really')", {"INSERT INTO t VALUES ('--not a comment; really')"}},
      {"SELECT 'a\\\\'; SELECT 2", {"SELECT 'a\\\\'", "SELECT 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::db::splitSQLStatements(c.script), c.want) << c.script;
}
