// Check-log reads over a month table that cannot be read: the database error is answered or
// shown, not an empty list that reads as "no checks yet". A page reads the months one statement
// at a time, newest first, and any of them can fail.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "monitor/check_log_tables.h"
#include "monitor/share_token.h"
#include "support/installed_site.h"

using nlohmann::json;

namespace {

// Looks up the English text the server is expected to show, so the tests follow the language files
// instead of copying their wording. The key is matched whole, dots included, at the top level of
// the JSON object. A file that is missing or does not parse gives a discarded value instead of an
// exception, and that, like an absent key, ends as an empty string, so callers that search for the
// text should first check that it is not empty.
std::string enText(const std::string& file, const std::string& key) {
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/site/language/en/" + file);
  auto j = json::parse(in, nullptr, false);
  return j.is_object() && j.contains(key) ? j[key].get<std::string>() : "";
}

// Reads each page once while the table is sound and once with a column renamed. The first read
// proves that the target works and returns the expected rows, so the 500 that follows can be put
// down to the rename.
TEST(CheckLogReadsE2E, LogsAPIAnswersAFailedReadWithTheDatabaseError) {
  TILVAR_INSTALLED_SITE(site, R"({"monitor":{"worker_enabled":false}})");
  auto owner = site->addUser("erin", 2);
  auto& db = site->database->db();
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, status, probe_node_id, created_at, updated_at) "
      "VALUES (?, 'Shop', 'http://203.0.113.10/', 1, 'local', 1, 1)",
      {owner.id});
  ASSERT_TRUE(id.has_value());
  // Three checks this month and three in January 2024.
  const int64_t now = std::time(nullptr);
  // Zeroed fields leave tm_mon at 0, which is January, and tm_year counts from 1900, so 124 is
  // 2024. Day 15 keeps the time well inside January whatever the time zone, and tm_isdst -1 lets
  // mktime work out daylight saving itself.
  struct tm jan {};
  jan.tm_year = 124;
  jan.tm_mday = 15;
  jan.tm_isdst = -1;
  const int64_t january = static_cast<int64_t>(mktime(&jan));
  // No month table is created by hand: InsertCheckLog has to file each entry by its CheckedAt, and
  // the second case below relies on the January ones being in tl_check_logs_202401.
  for (int64_t at : {now - 30, now - 20, now - 10, january, january + 60, january + 120}) {
    monitor::CheckLogEntry e;
    e.MonitorID = *id;
    e.IsUp = 1;
    e.StatusCode = 200;
    e.CheckedAt = at;
    ASSERT_TRUE(monitor::InsertCheckLog(db, e).has_value());
  }
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // The page addressed by the numeric id redirects to one whose last path segment is the monitor's
  // public reference. The logs API path is built from that segment, not from the id.
  auto redirect = site->server.get("/user/monitors/" + std::to_string(*id), {{"Cookie", owner.cookie}});
  ASSERT_TRUE(redirect && redirect->status == 302);
  const std::string loc = redirect->header("Location");
  const std::string base = "/api/user/monitors/" + loc.substr(loc.rfind('/') + 1) + "/logs";

  struct Case {
    const char* name;
    std::string table;
    std::string target;  // a page that reaches the table
    size_t rows;         // its rows while the table is sound
  };
  // With three checks in each month, limit=2 is filled from this month alone, while limit=5 takes
  // three from this month and needs two more from January. The second case therefore fails only
  // after an earlier statement has already returned rows.
  const Case cases[] = {
      {"this month's table, the page's first statement", monitor::CheckLogTableForUnix(0), base + "?limit=2", 2},
      {"an older month, read after this month's", "tl_check_logs_202401", base + "?limit=5", 5},
  };
  for (const auto& c : cases) {
    auto ok = site->server.get(c.target, {{"Cookie", owner.cookie}});
    ASSERT_TRUE(ok) << c.name;
    ASSERT_EQ(ok->status, 200) << c.name << ": " << ok->body;
    EXPECT_EQ(json::parse(ok->body)["data"]["logs"].size(), c.rows) << c.name;

    // Renaming a column makes a statement that names it fail while the table and its rows stay in
    // place, so this is a database error and not a missing month. The name is put back before the
    // answer is judged, because the next case starts with a sound read of the same tables.
    ASSERT_TRUE(db.UpdatePrepared("ALTER TABLE " + c.table + " RENAME COLUMN error_message TO error_text").has_value());
    auto failed = site->server.get(c.target, {{"Cookie", owner.cookie}});
    ASSERT_TRUE(db.UpdatePrepared("ALTER TABLE " + c.table + " RENAME COLUMN error_text TO error_message").has_value());
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->status, 500) << c.name << ": " << failed->body;
    auto body = json::parse(failed->body, nullptr, false);
    EXPECT_EQ(body["success"], false) << c.name << ": " << failed->body;
    EXPECT_EQ(body["message"], enText("monitor_api.json", "error_db")) << c.name << ": " << failed->body;
    // Rows already read from a newer month must not be sent along with the error as if they were
    // the whole page.
    EXPECT_FALSE(body.contains("data")) << c.name;
  }
}

TEST(CheckLogReadsE2E, ChartPagesAndTheAdminListShowAFailedRead) {
  constexpr const char* kSecret = "tilvar_check-log-reads-test-secret-0123456789abcdefghij";
  // The doubled braces are fmt escapes for single ones; the lone pair takes the secret. The server
  // and the signing call below must use the same secret, or the share link would not verify.
  TILVAR_INSTALLED_SITE(site, fmt::format(R"({{"monitor":{{"worker_enabled":false}},"app":{{"item_url_secret":"{}"}}}})",
                                          kSecret));
  auto owner = site->addUser("erin", 2);
  auto admin = site->addUser("boss", 1);
  auto& db = site->database->db();
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, status, current_state, probe_node_id, created_at, updated_at) "
      "VALUES (?, 'Shop', 'http://203.0.113.10/', 1, 1, 'local', 1, 1)",
      {owner.id});
  ASSERT_TRUE(id.has_value());
  const int64_t now = std::time(nullptr);
  for (int64_t at : {now - 30, now - 20, now - 10}) {
    monitor::CheckLogEntry e;
    e.MonitorID = *id;
    e.IsUp = 1;
    e.StatusCode = 200;
    // The detail page case looks for this value as "87 ms".
    e.ResponseMs = 87;
    e.CheckedAt = at;
    ASSERT_TRUE(monitor::InsertCheckLog(db, e).has_value());
  }
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto redirect = site->server.get("/user/monitors/" + std::to_string(*id), {{"Cookie", owner.cookie}});
  ASSERT_TRUE(redirect && redirect->status == 302);
  const std::string detail = redirect->header("Location");
  const std::string ref = detail.substr(detail.rfind('/') + 1);
  auto key = monitor::reportSigningKeyFor(kSecret);
  // The key is raw bytes, so the string is built with an explicit length; a zero byte would
  // otherwise cut it short.
  const std::string share =
      "/share/monitor?t=" + monitor::signMonitorShareTokenWithKey(
                                std::string(reinterpret_cast<const char*>(key.data()), key.size()), owner.id, *id, now + 3600);

  struct Case {
    const char* name;
    std::string target;
    // Points at a cookie string declared outside the table, which must outlive the cases. An empty
    // one means that the request carries no Cookie header.
    const std::string* cookie;
    std::string soundMark;  // in the answer while the table reads
    std::string errorText;  // in the answer when it does not
    // The rename breaks a page only if its query names the column, so a case can choose another,
    // as the dashboard does with checked_at.
    std::string column = "response_ms";  // renamed to break the read
  };
  const std::string none;
  const Case cases[] = {
      {"chart API", "/api/user/monitors/" + ref + "/stats?range=24h", &owner.cookie, "\"total_checks\":3",
       enText("monitor_api.json", "error_db")},
      {"monitor detail page", detail, &owner.cookie, "87 ms", enText("user_monitor_detail.json", "monitor_detail.logs_error")},
      {"share page", share, &none, "id=\"share-checks\"", enText("user_share.json", "share_checks_error")},
      {"admin check-log list", "/admin/check-logs", &admin.cookie, "data-log-row=", enText("admin_console.json", "admin.check_logs.load_error")},
      {"admin dashboard", "/admin", &admin.cookie, "data-stat=\"checks\">3<",
       enText("admin_console.json", "admin.dashboard.load_error"), "checked_at"},
  };
  const std::string table = monitor::CheckLogTableForUnix(0);
  for (const auto& c : cases) {
    // An empty text is found at position 0 of every body, so the check on the failed answer would
    // pass without proving anything.
    ASSERT_FALSE(c.errorText.empty()) << c.name;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie->empty()) headers.emplace_back("Cookie", *c.cookie);
    auto ok = site->server.get(c.target, headers);
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->status, 200) << c.name << ": " << ok->body;
    EXPECT_NE(ok->body.find(c.soundMark), std::string::npos) << c.name << ": " << ok->body;
    EXPECT_EQ(ok->body.find(c.errorText), std::string::npos) << c.name;

    const std::string rename = "ALTER TABLE " + table + " RENAME COLUMN ";
    ASSERT_TRUE(db.UpdatePrepared(rename + c.column + " TO broken").has_value());
    auto failed = site->server.get(c.target, headers);
    ASSERT_TRUE(db.UpdatePrepared(rename + "broken TO " + c.column).has_value());
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->status, 500) << c.name << ": " << failed->body;
    if (!c.target.starts_with("/api/")) {
      EXPECT_EQ(failed->header("Content-Type"), "text/html; charset=utf-8") << c.name;
    }
    EXPECT_NE(failed->body.find(c.errorText), std::string::npos) << c.name << ": " << failed->body;
    // The error must replace the normal content: a total or a list drawn beside it would still
    // read as a real result.
    EXPECT_EQ(failed->body.find(c.soundMark), std::string::npos) << c.name;
    if (c.target.starts_with("/api/")) {
      auto body = json::parse(failed->body, nullptr, false);
      EXPECT_EQ(body["success"], false) << c.name;
      EXPECT_FALSE(body.contains("data")) << c.name;
    }
  }
}

// A failed read of the shared monitor or of its owner is no "not found": the link is not dead.
TEST(CheckLogReadsE2E, SharePageAnswersAFailedMonitorOrOwnerReadWith500) {
  constexpr const char* kSecret = "tilvar_check-log-reads-test-secret-0123456789abcdefghij";
  TILVAR_INSTALLED_SITE(site, fmt::format(R"({{"monitor":{{"worker_enabled":false}},"app":{{"item_url_secret":"{}"}}}})",
                                          kSecret));
  auto owner = site->addUser("erin", 2);
  auto& db = site->database->db();
  auto id = db.InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, status, current_state, probe_node_id, created_at, updated_at) "
      "VALUES (?, 'Shop', 'http://203.0.113.10/', 1, 1, 'local', 1, 1)",
      {owner.id});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto key = monitor::reportSigningKeyFor(kSecret);
  const std::string share = "/share/monitor?t=" +
                            monitor::signMonitorShareTokenWithKey(
                                std::string(reinterpret_cast<const char*>(key.data()), key.size()), owner.id, *id,
                                std::time(nullptr) + 3600);
  const std::string dbError = enText("monitor_api.json", "error_db");
  ASSERT_FALSE(dbError.empty());
  struct Case {
    const char* name;
    std::string table, column;
  };
  // The share page needs both rows, so each is broken in turn while the other stays readable. The
  // link itself is valid throughout.
  for (const auto& c : {Case{"monitor read", "tl_monitors", "consecutive_failures"}, Case{"owner read", "tl_users", "status"}}) {
    // Sent without a cookie, as a visitor would open it. In the second round this 200 also shows
    // that the first rename was undone, so the next failure belongs to tl_users alone.
    auto ok = site->server.get(share);
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->status, 200) << c.name << ": " << ok->body;

    const std::string rename = "ALTER TABLE " + c.table + " RENAME COLUMN ";
    ASSERT_TRUE(db.UpdatePrepared(rename + c.column + " TO broken").has_value());
    auto failed = site->server.get(share);
    ASSERT_TRUE(db.UpdatePrepared(rename + "broken TO " + c.column).has_value());
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->status, 500) << c.name << ": " << failed->body;
    EXPECT_NE(failed->body.find(dbError), std::string::npos) << c.name << ": " << failed->body;
  }
}

}  // namespace
