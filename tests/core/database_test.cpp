/*
 * Checks how the database layer opens MySQL, patches an older schema and keeps one process-wide
 * connection. The tests turn the test database's options into core settings, open through
 * OpenMySQL or InitDB, and compare the captured stderr with the patches expected. OpenMySQL hands
 * back a database the test closes itself, while InitDB also stores it for GetDB until CloseDB. The
 * last test needs no server and looks only at the computed pool options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database.h"
#include "support/test_db.h"

namespace {

core::Config settingsOf(const platform::db::Options& o) {
  core::Config c;
  c.database.host = o.host;
  c.database.port = o.port;
  c.database.user = o.user;
  c.database.password = o.password;
  c.database.database = o.database;
  c.database.charset = "utf8mb4";
  return c;
}

// Log lines without their time stamps.
std::vector<std::string> logLines(const std::string& captured) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < captured.size()) {
    // A last line without a newline ends at the end of the text; the index then moves past the
    // size and the loop stops.
    size_t nl = captured.find('\n', at);
    if (nl == std::string::npos) nl = captured.size();
    std::string line = captured.substr(at, nl - at);
    // The stamp takes the first 20 characters. Lines of 20 characters or fewer carry no message
    // and are dropped.
    if (line.size() > 20) out.push_back(line.substr(20));
    at = nl + 1;
  }
  return out;
}

class CoreDatabase : public testsupport::DBTest {
 protected:
  // Runs even when an ASSERT left the test early, so a stored database does not reach the next
  // test, which may expect GetDB to be null.
  void TearDown() override { (void)core::CloseDB(); }

  int64_t count(const std::string& sql, const platform::db::Args& args = {}) {
    auto v = db().GetOnePrepared(sql, args);
    EXPECT_TRUE(v) << v.error().message;
    // A failed query has already been reported above; -1 then makes the "> 0" checks below answer
    // false.
    return v ? core::schemaCount(*v) : -1;
  }
  bool hasColumn(const char* table, const char* column) {
    return count("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE()"
                 " AND table_name = ? AND column_name = ?",
                 {table, column}) > 0;
  }
  bool hasTable(const char* table) {
    return count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                 {table}) > 0;
  }
};

}  // namespace

TEST_F(CoreDatabase, DatabaseWithoutUsersTableGetsNoPatch) {
  auto s = settingsOf(tdb->options());
  // GoogleTest allows one stderr capture at a time, so each capture is collected before the next
  // one starts.
  testing::internal::CaptureStderr();
  auto d = core::OpenMySQL(&s);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d) << d.error().message;
  (*d)->Close();
  EXPECT_EQ(log, "");
  EXPECT_FALSE(hasTable("tl_announcements"));
}

TEST_F(CoreDatabase, OldSchemaIsPatchedOnceWithItsLogLines) {
  ASSERT_TRUE(tdb->importFile(testsupport::schemaScriptPath()));
  // Takes the full schema back to an older state: four columns and one table go, and each must
  // come back as one patch line in the log.
  for (const char* stmt : {"ALTER TABLE tl_users DROP COLUMN alert_detail_password",
                           "ALTER TABLE tl_monitor_probe_nodes DROP COLUMN down_alert_count",
                           "ALTER TABLE tl_monitor_probe_nodes DROP COLUMN last_down_alert_at",
                           "ALTER TABLE tl_alert_events DROP COLUMN probe_node_id", "DROP TABLE tl_announcements"})
    ASSERT_TRUE(db().UpdatePrepared(stmt)) << stmt;

  auto s = settingsOf(tdb->options());
  testing::internal::CaptureStderr();
  auto first = core::InitDB(&s);
  std::string log1 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message;
  // The lines follow the order in which the patches run, not the order of the drops above. The
  // connection line comes last and is InitDB's own; OpenMySQL does not write it.
  EXPECT_EQ(logLines(log1), (std::vector<std::string>{
                                "[db] schema patch: added tl_users.alert_detail_password",
                                "[db] schema patch: created tl_announcements",
                                "[db] schema patch: added tl_monitor_probe_nodes.down_alert_count",
                                "[db] schema patch: added tl_monitor_probe_nodes.last_down_alert_at",
                                "[db] schema patch: added tl_alert_events.probe_node_id",
                                "[db] MySQL 已连接 " + s.database.host + ":" + s.database.port + "/" + s.database.database,
                            }));
  EXPECT_TRUE(hasColumn("tl_users", "alert_detail_password"));
  EXPECT_TRUE(hasColumn("tl_alert_events", "probe_node_id"));
  EXPECT_TRUE(hasTable("tl_announcements"));
  // The patched column sits where the code expects it.
  auto pos = db().GetOnePrepared("SELECT ordinal_position AS p FROM information_schema.columns"
                                 " WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ?",
                                 {"tl_alert_events", "probe_node_id"});
  ASSERT_TRUE(pos);
  // ordinal_position counts from 1, so the column has to be the third of its table.
  EXPECT_EQ(core::toInt64(*pos), 3);

  testing::internal::CaptureStderr();
  // With OpenMySQL there is no connection line, so an empty log means that no patch ran a second
  // time.
  auto second = core::OpenMySQL(&s);
  std::string log2 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().message;
  (*second)->Close();
  EXPECT_EQ(log2, "");
}

TEST_F(CoreDatabase, PatchFailureMakesOpeningFail) {
  // tl_users without the columns the patches place theirs after.
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE tl_users (id INT PRIMARY KEY)"));
  auto s = settingsOf(tdb->options());
  testing::internal::CaptureStderr();
  auto d = core::OpenMySQL(&s);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(d);
  // rfind with start 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(d.error().message.rfind("schema patch: ", 0), 0u) << d.error().message;
}

TEST_F(CoreDatabase, OpeningErrors) {
  EXPECT_EQ(core::InitDB(nullptr).error().message, "config nil");
  EXPECT_EQ(core::OpenMySQL(nullptr).error().message, "config nil");
  auto s = settingsOf(tdb->options());
  s.database.password = "wrong";
  auto d = core::OpenMySQL(&s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message.rfind("mysql ping: ", 0), 0u) << d.error().message;
  s = settingsOf(tdb->options());
  // The other settings are valid again here, so the failure comes from the charset value alone.
  s.database.charset = "utf8mb4; DROP DATABASE x";
  EXPECT_FALSE(core::OpenMySQL(&s));
  // None of the failed attempts above may leave a database stored.
  EXPECT_EQ(core::GetDB(), nullptr);
}

TEST_F(CoreDatabase, ProcessWideDatabaseLifecycle) {
  EXPECT_EQ(core::GetDB(), nullptr);
  auto s = settingsOf(tdb->options());
  testing::internal::CaptureStderr();
  auto d = core::InitDB(&s);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d);
  ASSERT_EQ(core::GetDB(), *d);
  auto one = core::GetDB()->GetOnePrepared("SELECT 1");
  ASSERT_TRUE(one);
  EXPECT_TRUE(core::CloseDB());
  EXPECT_EQ(core::GetDB(), nullptr);
  EXPECT_TRUE(core::CloseDB());  // nothing stored: no error
  // The test's own handle can still be called after CloseDB, but the database behind it is closed
  // and the query must fail.
  EXPECT_FALSE((*d)->GetOnePrepared("SELECT 1"));
}

TEST(CoreDatabaseOptions, PoolSettings) {
  core::DatabaseConfig s;
  auto a = core::initDBOptions(s);
  EXPECT_EQ(a.maxOpen, 30);
  EXPECT_EQ(a.maxIdle, 10);
  EXPECT_EQ(a.maxLifetime.count(), 300);
  EXPECT_EQ(a.maxIdleTime.count(), 60);
  EXPECT_EQ(a.collation, "utf8mb4_unicode_ci");
  s.max_open_conns = 7;
  s.max_idle_conns = 3;
  // Surrounding blanks are trimmed before the value is used.
  s.collation = " utf8mb4_bin ";
  a = core::initDBOptions(s);
  EXPECT_EQ(a.maxOpen, 7);
  EXPECT_EQ(a.maxIdle, 3);
  EXPECT_EQ(a.collation, "utf8mb4_bin");

  core::DatabaseConfig w;
  // A host of blanks counts as unset, just like the empty port, and both get their defaults.
  w.host = "  ";
  w.port = "";
  auto b = core::openMySQLOptions(w);
  EXPECT_EQ(b.host, "127.0.0.1");
  EXPECT_EQ(b.port, "3306");
  EXPECT_EQ(b.charset, "utf8mb4");
  // The two functions have separate pool defaults: 5 open and 2 idle here, against 30 and 10
  // above.
  EXPECT_EQ(b.maxOpen, 5);
  EXPECT_EQ(b.maxIdle, 2);
  EXPECT_EQ(b.maxLifetime.count(), 60);
  EXPECT_EQ(b.maxIdleTime.count(), 0);
}
