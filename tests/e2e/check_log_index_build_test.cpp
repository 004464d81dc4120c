// Two server processes start together on one database whose month tables predate the time keys.
// Both listen at once, while the keys are still being built (an open transaction holds one table),
// and the keys end up on every month table; the process whose build finds a key the other one
// just made counts it as made and goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "monitor/check_log_tables.h"
#include "support/installed_site.h"

using namespace std::chrono_literals;

namespace {

// The time keys a table has, as "name(col,col)".
std::string timeKeys(platform::db::Database& db, const std::string& table) {
  auto keys = db.GetAllPrepared("SHOW INDEX FROM " + table);
  if (!keys) return "error: " + keys.error().message;
  std::string out;
  for (const auto& k : *keys) {
    std::string name = platform::db::toString(k, "Key_name");
    if (name != "idx_checked_at" && name != "idx_is_up_time") continue;
    out += platform::db::toInt64(k, "Seq_in_index") == 1 ? (out.empty() ? "" : " ") + name + "(" : ",";
    out += platform::db::toString(k, "Column_name");
    if (name == "idx_checked_at" || platform::db::toString(k, "Column_name") == "checked_at") out += ")";
  }
  return out;
}

constexpr const char* kBothKeys = "idx_checked_at(checked_at) idx_is_up_time(is_up,checked_at)";

TEST(CheckLogIndexBuildE2E, TwoProcessesListenAtOnceAndTheKeysEndUpOnEveryMonth) {
  TILVAR_INSTALLED_SITE(a, R"({"monitor": {"worker_enabled": false}})");
  TILVAR_INSTALLED_SITE(b, R"({"monitor": {"worker_enabled": false}})");
  b->config["database"] = a->config["database"];
  b->writeConfig();
  auto& db = a->database->db();

  // Month tables as an older version made them: the per-monitor keys only.
  const std::string months[] = {"tl_check_logs_202301", "tl_check_logs_202302", "tl_check_logs_202303"};
  for (const auto& t : months) {
    ASSERT_TRUE(db.UpdatePrepared(
                      "CREATE TABLE " + t +
                      " (id BIGINT(20) NOT NULL AUTO_INCREMENT, monitor_id BIGINT(20) NOT NULL, probe_node_id "
                      "VARCHAR(64) NOT NULL DEFAULT 'local', probe_region_code VARCHAR(32) NOT NULL DEFAULT 'default', "
                      "status_code INT(11) NOT NULL DEFAULT 0, response_ms INT(11) NOT NULL DEFAULT 0, is_up "
                      "TINYINT(1) NOT NULL DEFAULT 0, error_type VARCHAR(32) NOT NULL DEFAULT '', error_message "
                      "VARCHAR(512) NOT NULL DEFAULT '', checked_at INT(11) NOT NULL DEFAULT 0, PRIMARY KEY (id), KEY "
                      "idx_monitor_time (monitor_id, checked_at), KEY idx_monitor_node_time (monitor_id, "
                      "probe_node_id, checked_at)) ENGINE=InnoDB")
                    .has_value());
    ASSERT_TRUE(db.UpdatePrepared("INSERT INTO " + t +
                                  " (monitor_id, is_up, checked_at) SELECT seq % 50 + 1, seq % 40 <> 0, 1672531200 + seq "
                                  "FROM seq_1_to_5000")
                    .has_value());
    ASSERT_EQ(timeKeys(db, t), "");
  }
  const std::string current = monitor::CheckLogTableForUnix(0);
  ASSERT_TRUE(db.GetAllPrepared("SHOW TABLES LIKE '" + current + "'")->empty());

  // A reader of the middle month holds its table until it commits: a key cannot be added there.
  auto pool = db.GetDB();
  ASSERT_TRUE(pool);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  ASSERT_TRUE(tx->Query("SELECT id FROM tl_check_logs_202302 LIMIT 1").has_value());

  ASSERT_TRUE(a->server.start()) << a->server.log();
  ASSERT_TRUE(b->server.start()) << b->server.log();
  for (auto* s : {&a->server, &b->server}) {
    auto page = s->get("/", {{"Accept", "text/html"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Both wait at the held table, each having found its keys missing.
    EXPECT_TRUE(s->waitForLog("[db] schema patch: building tl_check_logs_202302.idx_checked_at")) << s->log();
  }
  // This month's table is made at start-up with its keys; the held month still lacks them.
  EXPECT_EQ(timeKeys(db, current), kBothKeys);
  EXPECT_EQ(timeKeys(db, "tl_check_logs_202302"), "");
  EXPECT_EQ(timeKeys(db, "tl_check_logs_202303"), kBothKeys);

  ASSERT_TRUE(tx->Commit().has_value());
  // Both builds pass every table; the one that lost the race at the held table says so.
  for (auto* s : {&a->server, &b->server})
    EXPECT_TRUE(s->waitForLog("[db] schema patch: added tl_check_logs_202302.idx_is_up_time", 0, 60s)) << s->log();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (timeKeys(db, "tl_check_logs_202301") != kBothKeys && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  for (const auto& t : months) EXPECT_EQ(timeKeys(db, t), kBothKeys) << t;
  const std::string logs = a->server.log() + b->server.log();
  EXPECT_NE(logs.find("tl_check_logs_202302.idx_checked_at (by another process)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("warn: check log"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Duplicate key name"), std::string::npos) << logs;
}

}  // namespace
