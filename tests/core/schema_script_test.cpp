/*
 * Checks the database schema through the database itself, using the connection from the
 * SchemaDBTest fixture. One test compares column names with information_schema, one inserts short
 * rows and reads back the defaults, and one provokes duplicate-key errors. The rules tested here
 * are enforced by the tables and not by application code, so a change to a column, a default or a
 * unique key shows up as a failure.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/db/db.h"
#include "support/test_db.h"

namespace {

class SchemaScript : public testsupport::SchemaDBTest {
 protected:
  // Returns the column names of one table in the current database. A table that does not exist
  // yields no rows and therefore an empty set, which then fails the caller's comparison.
  std::set<std::string> columns(const std::string& table) {
    // The alias looks redundant but fixes the key for the lookup below, since MySQL may label
    // information_schema columns in upper case.
    auto rows = db().GetAllPrepared(
        "SELECT column_name AS column_name FROM information_schema.columns"
        " WHERE table_schema = DATABASE() AND table_name = ?",
        {table});
    // A fatal ASSERT cannot be used in a function that returns a value. The test goes on after a
    // failure here, so the rows are checked once more before they are read.
    EXPECT_TRUE(rows) << rows.error().message;
    std::set<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.insert(platform::db::toString(r, "column_name"));
    return out;
  }
};

}  // namespace

TEST_F(SchemaScript, CreatesEveryTableWithTheColumnsTheCodeUses) {
  const std::map<std::string, std::set<std::string>> want = {
      {"tl_users",
       {"id", "username", "email", "password", "role", "status", "reg_ip", "reg_time", "last_ip", "last_time",
        "created_at", "updated_at", "login_token", "token_expire_at", "max_monitors", "alert_email",
        "alert_enabled", "notify_on_recovery", "alert_detail_password"}},
      {"tl_oauth_identities", {"id", "provider", "subject", "user_id", "created_at"}},
      {"tl_monitors",
       {"id", "user_id", "name", "url", "method", "interval_sec", "timeout_sec", "expected_status",
        "follow_redirects", "custom_headers", "probe_node_id", "probe_region_code", "status", "current_state",
        "last_status_code", "last_response_ms", "last_error", "last_checked_at", "next_check_at",
        "consecutive_failures", "down_alert_count", "last_down_alert_at", "created_at", "updated_at"}},
      {"tl_monitor_probe_nodes",
       {"monitor_id", "probe_node_id", "probe_region_code", "next_check_at", "last_checked_at", "last_status_code",
        "last_response_ms", "current_state", "consecutive_failures", "down_alert_count", "last_down_alert_at",
        "created_at", "updated_at"}},
      {"tl_probe_nodes",
       {"id", "name", "region_code", "region_label", "base_url", "enabled", "max_monitors", "last_heartbeat_at",
        "last_task_at", "agent_version", "status", "created_at", "updated_at"}},
      {"tl_alert_events",
       {"id", "monitor_id", "probe_node_id", "user_id", "event_type", "status_code", "mail_to", "mail_sent",
        "mail_error", "channel", "channel_target", "channel_sent", "created_at"}},
      {"tl_notify_channels",
       {"id", "user_id", "channel_type", "enabled", "config_json", "verified_at", "created_at", "updated_at"}},
      {"tl_check_logs",
       {"id", "monitor_id", "probe_node_id", "probe_region_code", "status_code", "response_ms", "is_up",
        "error_type", "error_message", "checked_at"}},
      {"tl_announcements",
       {"id", "show_in_nav", "nav_text_color", "sort_order", "status", "title", "body", "published_at",
        "created_at", "updated_at", "created_by"}},
      {"tl_schema_migrations", {"version", "name", "applied_at"}},
  };
  // The sets must be equal, so an extra column fails just as a missing one does. A new column has
  // to be added to the table above as well. Tables that the map does not name are not looked at.
  for (const auto& [table, cols] : want) EXPECT_EQ(columns(table), cols) << table;
}

TEST_F(SchemaScript, InsertsThatNameFewColumnsGetEmptyDefaults) {
  // The registration insert and an alert-event row name only some columns.
  ASSERT_TRUE(db().InsertPrepared(
      "INSERT INTO tl_users (username, email, password, role, status, reg_ip, reg_time, last_ip, last_time,"
      " created_at, updated_at) VALUES (?, ?, ?, 2, 1, ?, ?, ?, ?, ?, ?)",
      {"alice", "a@example.com", "h", "127.0.0.1", 1, "127.0.0.1", 1, 1, 1}));
  auto u = db().GetRowPrepared("SELECT * FROM tl_users WHERE username = ?", {"alice"});
  // Two separate conditions: the query worked, and it found a row. Both must hold before the
  // double dereference below.
  ASSERT_TRUE(u && *u);
  // An unset login token is NULL and not an empty string, and the same goes for its expiry.
  EXPECT_TRUE(platform::db::column(**u, "login_token").isNull());
  EXPECT_TRUE(platform::db::column(**u, "token_expire_at").isNull());
  EXPECT_EQ(platform::db::toString(**u, "alert_detail_password"), "");
  EXPECT_EQ(platform::db::toInt64(**u, "max_monitors"), 0);

  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_alert_events (monitor_id, user_id, event_type, created_at)"
                                  " VALUES (?, ?, ?, ?)",
                                  {1, 1, "down", 5}));
  auto e = db().GetRowPrepared("SELECT * FROM tl_alert_events");
  ASSERT_TRUE(e && *e);
  // The insert above names none of these columns, so it succeeds only if the schema supplies a
  // value for them or allows them to be missing.
  for (const char* c : {"probe_node_id", "mail_to", "mail_error", "channel", "channel_target"})
    EXPECT_EQ(platform::db::toString(**e, c), "") << c;
  for (const char* c : {"status_code", "mail_sent", "channel_sent"}) EXPECT_EQ(platform::db::toInt64(**e, c), 0) << c;
}

TEST_F(SchemaScript, UniqueKeysStopConcurrentDuplicates) {
  // The e-mail is passed as a database argument instead of a string, so that nullptr can be bound
  // as NULL.
  auto user = [&](const char* name, platform::db::Arg email) {
    return db().InsertPrepared("INSERT INTO tl_users (username, email, password) VALUES (?, ?, 'h')", {name, email});
  };
  // This row has to go in first, because the refusals below are clashes with it.
  ASSERT_TRUE(user("alice", "a@example.com"));
  EXPECT_FALSE(user("alice", "other@example.com"));
  EXPECT_FALSE(user("ALICE", "other2@example.com"));  // names compare without case
  // The name is new, so the e-mail alone causes the refusal, and it too is compared without case.
  EXPECT_FALSE(user("bob", "A@Example.com"));
  // OAuth2 accounts may have no e-mail; several of them can exist.
  EXPECT_TRUE(user("carol", nullptr));
  EXPECT_TRUE(user("dave", nullptr));

  // The clash row repeats the key of the first row, and the fine row differs from it in one part
  // of that key. The two tl_oauth_identities cases test different keys: ("p", "s1") may not belong
  // to a second user, and user 1 may not have a second subject at "q". Using "q" keeps the second
  // case apart from the rows left by the first.
  struct Case {
    const char* insert;
    platform::db::Args first, clash, fine;
  } cases[] = {
      {"INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id) VALUES (?, ?)",
       {1, "local"}, {1, "local"}, {2, "local"}},
      {"INSERT INTO tl_notify_channels (user_id, channel_type, config_json) VALUES (?, ?, '{}')",
       {1, "dingtalk"}, {1, "dingtalk"}, {2, "dingtalk"}},
      {"INSERT INTO tl_oauth_identities (provider, subject, user_id) VALUES (?, ?, ?)",
       {"p", "s1", 1}, {"p", "s1", 2}, {"p", "s2", 2}},
      {"INSERT INTO tl_oauth_identities (provider, subject, user_id) VALUES (?, ?, ?)",
       {"q", "s1", 1}, {"q", "s9", 1}, {"other", "s9", 1}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(db().InsertPrepared(c.insert, c.first)) << c.insert;
    auto dup = db().InsertPrepared(c.insert, c.clash);
    // Fatal, because the next line reads the error, which exists only if the insert failed.
    ASSERT_FALSE(dup) << c.insert;
    // The message shows that a unique key refused the row, and not a wrong column name or a lost
    // connection.
    EXPECT_NE(dup.error().message.find("Duplicate"), std::string::npos) << dup.error().message;
    // Runs after the refusal, so it also shows that the key is no wider than intended: one
    // differing part is enough.
    EXPECT_TRUE(db().InsertPrepared(c.insert, c.fine)) << c.insert;
  }
}
