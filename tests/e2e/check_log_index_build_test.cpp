// Server processes on one database whose month tables predate the keys. They listen at once,
// while the keys are still being built: a second process does not wait for the first one's build,
// the build's wait for a held table is bounded so that inserts do not queue behind it for long,
// and the keys end up on every month table once nothing holds it; the process whose build finds a
// key the other one just made counts it as made and goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "monitor/check_log_indexes.h"
#include "monitor/check_log_tables.h"
#include "support/installed_site.h"
#include "support/old_check_log_tables.h"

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

// Every key name of a table but the primary key, in key order.
std::string keyNames(platform::db::Database& db, const std::string& table) {
  auto keys = db.GetAllPrepared("SHOW INDEX FROM " + table);
  if (!keys) return "error: " + keys.error().message;
  std::string out;
  for (const auto& k : *keys) {
    std::string name = platform::db::toString(k, "Key_name");
    if (name == "PRIMARY" || platform::db::toInt64(k, "Seq_in_index") != 1) continue;
    out += (out.empty() ? "" : " ") + name;
  }
  return out;
}

constexpr const char* kAllKeys = "idx_monitor_time idx_monitor_node_time idx_checked_at idx_is_up_time";

// A month table as the oldest versions made it, with the primary key only (quick to fill, and the
// build adds all four keys), holding rows checks.
void makeOldestMonth(platform::db::Database& db, const std::string& table, int rows) {
  testsupport::fillOldCheckLogMonth(db, table, rows, static_cast<int64_t>(std::time(nullptr)));
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(keyNames(db, table), "");
}

TEST(CheckLogIndexBuildE2E, TwoProcessesListenAtOnceAndTheKeysEndUpOnEveryMonth) {
  TILVAR_INSTALLED_SITE(a, R"({"monitor": {"worker_enabled": false}})");
  TILVAR_INSTALLED_SITE(b, R"({"monitor": {"worker_enabled": false}})");
  b->config["database"] = a->config["database"];
  b->writeConfig();
  auto& db = a->database->db();

  // Month tables as an older version made them: the per-monitor keys only.
  const std::string months[] = {"tl_check_logs_202301", "tl_check_logs_202302", "tl_check_logs_202303"};
  for (const auto& t : months) {
    ASSERT_TRUE(
        db.UpdatePrepared(testsupport::oldCheckLogTableSQL(t, testsupport::OldCheckLogTable::kPerMonitorKeys))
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
  auto tx = testsupport::holdTable(db, "tl_check_logs_202302");
  ASSERT_TRUE(tx.has_value()) << tx.error().message;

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
  testsupport::eventually([&] { return timeKeys(db, "tl_check_logs_202301") == kBothKeys; }, 60s, 100ms);
  for (const auto& t : months) EXPECT_EQ(timeKeys(db, t), kBothKeys) << t;
  const std::string logs = a->server.log() + b->server.log();
  EXPECT_NE(logs.find("tl_check_logs_202302.idx_checked_at (by another process)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("warn: check log"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Duplicate key name"), std::string::npos) << logs;
}

// After an upgrade this month's table lacks the keys, and the first server builds them, which
// takes a while on a full month. A second server (a restart, a second process) must listen and
// answer meanwhile, not wait for the table at start-up.
TEST(CheckLogIndexBuildE2E, ASecondServerAnswersWhileTheFirstBuildsThisMonthsKeys) {
  TILVAR_INSTALLED_SITE(a, R"({"monitor": {"worker_enabled": false}})");
  TILVAR_INSTALLED_SITE(b, R"({"monitor": {"worker_enabled": false}})");
  b->config["database"] = a->config["database"];
  b->writeConfig();
  auto& db = a->database->db();
  const std::string current = monitor::CheckLogTableForUnix(0);
  makeOldestMonth(db, current, 1'000'000);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(a->server.start()) << a->server.log();
  ASSERT_TRUE(a->server.waitForLog("[db] schema patch: building " + current + ".idx_checked_at")) << a->server.log();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->server.start()) << b->server.log();
  auto page = b->server.get("/", {{"Accept", "text/html"}});
  const auto answered = std::chrono::steady_clock::now() - started;
  const bool building = a->server.log().find("[db] schema patch: added " + current) == std::string::npos;
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(answered, 10s);
  EXPECT_TRUE(building) << "the first server's build ended before the second server answered";

  // The first build ends; the second server's build, bounded in its wait for the table, finds the
  // keys made by the other process.
  EXPECT_TRUE(a->server.waitForLog("[db] schema patch: added " + current + ".idx_is_up_time", 0, 60s))
      << a->server.log();
  EXPECT_TRUE(b->server.waitForLog("[db] schema patch: added " + current + ".idx_is_up_time (by another process)", 0,
                                   60s))
      << b->server.log();
  EXPECT_EQ(keyNames(db, current), kAllKeys);
  const std::string logs = a->server.log() + b->server.log();
  EXPECT_EQ(logs.find("warn: check log"), std::string::npos) << logs;
}

// A reader holds this month's table (a slow report, a backup) while the build wants it. Inserts
// of checks queue behind the waiting ALTER, so its wait is bounded: an insert ends within that
// bound, the build goes on with the next month, and it comes back to this one after the reader.
TEST(CheckLogIndexBuildE2E, AnInsertWaitsNoLongerThanTheBuildsBoundAndTheBuildEndsAfterTheReader) {
  TILVAR_INSTALLED_SITE(a, R"({"monitor": {"worker_enabled": false}})");
  auto& db = a->database->db();
  const std::string current = monitor::CheckLogTableForUnix(0);
  makeOldestMonth(db, current, 300'000);
  makeOldestMonth(db, "tl_check_logs_202301", 5'000);
  if (HasFatalFailure()) return;

  auto tx = testsupport::holdTable(db, current);
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  ASSERT_TRUE(a->server.start()) << a->server.log();
  ASSERT_TRUE(a->server.waitForLog("[db] schema patch: building " + current + ".idx_checked_at")) << a->server.log();
  testsupport::eventually([&] { return testsupport::alterWaitsForTable(db); }, 10s);

  auto inserted = std::async(std::launch::async, [&] {
    return db.InsertPrepared("INSERT INTO " + current + " (monitor_id, is_up, checked_at) VALUES (1, 1, ?)",
                             {static_cast<int64_t>(std::time(nullptr))});
  });
  if (inserted.wait_for(monitor::kCheckLogKeyLockWait + 5s) != std::future_status::ready) {
    ASSERT_TRUE(tx->Commit().has_value());
    FAIL() << "the insert waited for the key build beyond its bound";
  }
  auto id = inserted.get();
  EXPECT_TRUE(id.has_value()) << id.error().message;
  EXPECT_TRUE(a->server.waitForLog("[db] schema patch: " + current + " is in use; its keys are built later"))
      << a->server.log();
  // The older month is built while this one is held, and the site answers.
  testsupport::eventually([&] { return keyNames(db, "tl_check_logs_202301") == kAllKeys; }, 20s, 100ms);
  EXPECT_EQ(keyNames(db, "tl_check_logs_202301"), kAllKeys);
  EXPECT_EQ(keyNames(db, current), "");
  auto page = a->server.get("/", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_TRUE(a->server.waitForLog("[db] schema patch: added " + current + ".idx_is_up_time", 0, 60s))
      << a->server.log();
  EXPECT_EQ(keyNames(db, current), kAllKeys);
  EXPECT_EQ(a->server.log().find("warn: check log"), std::string::npos) << a->server.log();
}

}  // namespace
