// The monitor JSON API of the real binary: creating with its refusals and the quota (also
// under concurrent creates), pause/resume, delete, update, logs, stats and the list pages.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "monitor/check_log_tables.h"
#include "support/installed_site.h"

using nlohmann::json;
using testsupport::HttpResponse;
using testsupport::InstalledSite;
using testsupport::SiteUser;

namespace {

// Exercises the JSON API of a running server and checks each answer against the rows it leaves in
// the database. Api sends requests as one signed-in user, dbInt reads single numbers back, and
// insertMonitor and InsertCheckLog plant rows the API would refuse or could not produce at once.
// Expected messages come from the language packs through enText, so a reworded text does not break
// the tests. The worker stays off in every site, so no check of its own alters the schedules,
// states and logs under test.
constexpr const char* kSite = R"({"monitor":{"worker_enabled":false}})";

// The English pack's text of a key, read from the source tree's pack files.
std::string enText(const std::string& key) {
  // The first pack that has the key wins. A missing or broken file parses to a discarded value
  // instead of throwing, is no object, and is skipped. An unknown key gives an empty string.
  for (const char* file : {"monitor_api.json", "user_monitors.json", "common.json"}) {
    std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/site/language/en/" + file);
    auto j = json::parse(in, nullptr, false);
    if (j.is_object() && j.contains(key)) return j[key].get<std::string>();
  }
  return "";
}

// Holds a reference to the site, which must outlive it. Each request carries the cookie of u.
struct Api {
  InstalledSite& site;
  SiteUser u;

  std::optional<HttpResponse> call(const std::string& method, const std::string& target, const std::string& body = "",
                                   const std::string& type = "application/json") {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", u.cookie}};
    // Requests without a body carry no Content-Type, which is how creating from query values is
    // reached.
    if (!body.empty()) h.emplace_back("Content-Type", type);
    return site.server.request(method, target, h, body);
  }
  // Status is set to 0 when no answer came. An answer that isn't JSON gives a discarded value, not
  // an exception.
  json create(const std::string& body, int* status = nullptr) {
    auto r = call("POST", "/api/user/monitors", body);
    if (status) *status = r ? r->status : 0;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Any status but 200 gives a null value, so the comparisons that follow fail on it and no error
  // page gets parsed.
  json get(const std::string& target) {
    auto r = call("GET", target);
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
};

int64_t dbInt(InstalledSite& s, const std::string& sql, const platform::db::Args& args = {}) {
  auto v = s.database->db().GetOnePrepared(sql, args);
  // -1 tells a query without a result from a real count of 0.
  return v ? platform::db::toInt64(*v) : -1;
}

// Inserts a monitor row straight into the table (past the quota where a test needs it).
int64_t insertMonitor(InstalledSite& s, int64_t userID, const std::string& name, int state = 0, int status = 1) {
  auto id = s.database->db().InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, status, current_state, probe_node_id, created_at, updated_at) "
      "VALUES (?, ?, 'http://203.0.113.10/', ?, ?, 'local', 1, 1)",
      {userID, name, status, state});
  return id ? *id : 0;
}

TEST(UserMonitorsAPI, CreateAndItsRefusals) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Api a{*site, site->addUser("alice", 2)};
  Api other{*site, site->addUser("bob", 2)};
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // The times before and after the call bracket the server's own clock reading, so the bounds
  // below hold however long the request takes.
  int64_t before = std::time(nullptr);
  int status = 0;
  auto made = a.create(R"({"name":"A","url":"http://203.0.113.10/","interval_sec":300})", &status);
  int64_t after = std::time(nullptr);
  ASSERT_EQ(status, 200) << made.dump();
  std::string ref = made["data"]["ref"];
  EXPECT_EQ(ref.size(), 22u);
  EXPECT_EQ(made, (json{{"data", {{"redirect", "/user/monitors/" + ref}, {"ref", ref}}}, {"success", true}}));
  // The API shows only the reference, so the numeric id is taken from the newest row. This works
  // because nothing else inserts at that moment.
  int64_t id = dbInt(*site, "SELECT MAX(id) FROM tl_monitors");
  int64_t next = dbInt(*site, "SELECT next_check_at FROM tl_monitors WHERE id=?", {id});
  EXPECT_GE(next, before);
  // The first check falls somewhere within one interval of 300 seconds. The probe node's row has a
  // time of its own, with the same bounds.
  EXPECT_LT(next, after + 300);
  EXPECT_EQ(dbInt(*site, "SELECT status FROM tl_monitors WHERE id=?", {id}), 1);
  int64_t nodeNext = dbInt(*site, "SELECT next_check_at FROM tl_monitor_probe_nodes WHERE monitor_id=? AND probe_node_id='local'", {id});
  EXPECT_GE(nodeNext, before);
  EXPECT_LT(nodeNext, after + 300);

  // A second create through an empty body and query values; then fill the quota of 10.
  auto byQuery = a.call("POST", "/api/user/monitors?name=Q&url=https%3A%2F%2F203.0.113.11%2F&interval_sec=600"
                                "&probe_node_ids=local&probe_node_ids=local");
  // The same node is named twice in the query, and the request is still accepted.
  ASSERT_TRUE(byQuery);
  EXPECT_EQ(byQuery->status, 200) << byQuery->body;
  // The longest interval the column holds is kept; its first check stays within the column's range.
  auto longest = a.create(R"({"name":"L","url":"http://203.0.113.10/","interval_sec":2147483647})", &status);
  ASSERT_EQ(status, 200) << longest.dump();
  int64_t longID = dbInt(*site, "SELECT MAX(id) FROM tl_monitors");
  EXPECT_EQ(dbInt(*site, "SELECT interval_sec FROM tl_monitors WHERE id=?", {longID}), 2147483647);
  // The current time plus 2147483647 would pass the signed 32-bit maximum. A value wrapped to a
  // negative number would fail here.
  EXPECT_GE(dbInt(*site, "SELECT next_check_at FROM tl_monitors WHERE id=?", {longID}), after);
  EXPECT_GE(dbInt(*site, "SELECT next_check_at FROM tl_monitor_probe_nodes WHERE monitor_id=?", {longID}), after);
  // One step further: an interval above 2147483647 is refused, not cut down to fit, and creates no
  // row.
  a.create(R"({"name":"L","url":"http://203.0.113.10/","interval_sec":3000000000})", &status);
  EXPECT_EQ(status, 400);
  // A, Q and the first L are three monitors, so seven more make exactly ten.
  for (int i = 0; i < 7; ++i) insertMonitor(*site, a.u.id, "filler");

  // These run with the quota already full. The short interval and the private address still get
  // their own messages, which shows that the fields are checked before the quota.
  struct Refusal {
    std::string what, method, target, body, type;
    bool cookie;
    int status;
    std::string message;  // the English text the answer must carry
  } refusals[] = {
      {"interval below the minimum", "POST", "/api/user/monitors",
       R"({"name":"B","url":"http://203.0.113.10/","interval_sec":60})", "application/json", true, 400,
       enText("error_interval_short")},
      {"eleventh monitor", "POST", "/api/user/monitors", R"({"name":"B","url":"http://203.0.113.10/"})",
       "application/json", true, 400, enText("error_monitor_quota")},
      {"private address", "POST", "/api/user/monitors", R"({"name":"B","url":"http://10.0.0.1/"})",
       "application/json", true, 400, enText("error_private_url")},
      {"form-encoded body", "POST", "/api/user/monitors", "name=B&url=http%3A%2F%2F203.0.113.10%2F",
       "application/x-www-form-urlencoded", true, 400, enText("error_bad_json")},
      {"JSON cut short", "POST", "/api/user/monitors", R"({"name":"B","url":)", "application/json", true, 400,
       enText("error_bad_json")},
      {"no cookie", "POST", "/api/user/monitors", R"({"name":"B"})", "application/json", false, 401,
       enText("admin.error.session")},
      {"HEAD on the list", "HEAD", "/api/user/monitors", "", "", true, 405, ""},
  };
  for (const auto& r : refusals) {
    std::vector<std::pair<std::string, std::string>> h;
    if (r.cookie) h.emplace_back("Cookie", a.u.cookie);
    if (!r.body.empty()) h.emplace_back("Content-Type", r.type);
    // Sent through the server directly, not through Api, because one case must go out without a
    // cookie.
    auto res = site->server.request(r.method, r.target, h, r.body);
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, r.status) << r.what << ": " << res->body;
    // An answer to HEAD has no body to parse.
    if (r.method == "HEAD") continue;
    auto j = json::parse(res->body, nullptr, false);
    EXPECT_EQ(j["success"], false) << r.what;
    // Must be an ASSERT: converting a value that isn't a string would throw on the next line.
    ASSERT_TRUE(j["message"].is_string()) << r.what;
    std::string msg = j["message"];
    EXPECT_FALSE(msg.empty()) << r.what;
    // A key missing from the packs gives an empty text, and then only the status and a non-empty
    // message are checked.
    if (!r.message.empty()) {
      EXPECT_EQ(msg, r.message) << r.what;
    }
  }
  EXPECT_FALSE(enText("error_interval_short").empty());
  // Status 1 is active and 2 is paused; both use up the quota. Ten rows mean that none of the
  // refusals left one behind.
  EXPECT_EQ(dbInt(*site, "SELECT COUNT(*) FROM tl_monitors WHERE user_id=? AND status IN (1,2)", {a.u.id}), 10);

  // Another user's monitor is missing for every endpoint with an id, as is a bad id.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/user/monitors/" + ref},
           {"POST", "/api/user/monitors/" + ref + "/pause"},
           {"DELETE", "/api/user/monitors/" + ref},
           {"GET", "/api/user/monitors/" + ref + "/logs"},
           {"GET", "/api/user/monitors/" + ref + "/stats"},
           {"GET", "/api/user/monitors/not-a-ref/stats"}}) {
    // The PUT carries a valid body, so the 404 can't come from a field error.
    auto res = other.call(method, target, method == "PUT" ? R"({"name":"X","url":"http://203.0.113.10/"})" : "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << method << " " << target;
    EXPECT_EQ(json::parse(res->body, nullptr, false)["message"], enText("error_not_found")) << target;
  }
  // A method no route of the path takes falls to the site's themed 404 page.
  auto stray = site->server.request("POST", "/api/user/monitors/" + ref,
                                    {{"Cookie", a.u.cookie}, {"Accept", "text/html"}});
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, 404);
  EXPECT_TRUE(stray->header("Content-Type").starts_with("text/html")) << stray->header("Content-Type");
  EXPECT_NE(stray->body.find("<html"), std::string::npos);

  // A deleted monitor no longer counts: the quota has room again.
  auto del = a.call("DELETE", "/api/user/monitors/" + ref);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "{\"data\":{},\"success\":true}\n");
  // Deleting keeps the row and sets its status to 0, so a second delete finds no monitor and
  // answers 404.
  EXPECT_EQ(dbInt(*site, "SELECT status FROM tl_monitors WHERE id=?", {id}), 0);
  EXPECT_EQ(a.call("DELETE", "/api/user/monitors/" + ref)->status, 404);
  a.create(R"({"name":"C","url":"http://203.0.113.12/"})", &status);
  // Ten less the deleted one leaves room for this one, which also shows that interval_sec may be
  // left out.
  EXPECT_EQ(status, 200);
}

TEST(UserMonitorsAPI, ConcurrentCreatesStayWithinTheQuota) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Api a{*site, site->addUser("carol", 2)};
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // Sized before the threads start, so each thread writes its own slot and no lock is needed.
  std::vector<std::optional<HttpResponse>> answers(20);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value, since the loop goes on changing its own copy while the
      // threads run.
      answers[i] = a.call("POST", "/api/user/monitors",
                          R"({"name":"m)" + std::to_string(i) + R"(","url":"http://203.0.113.10/"})");
    });
  // All threads must have ended before the answers are read.
  for (auto& t : threads) t.join();
  int ok = 0, quota = 0;
  for (const auto& r : answers) {
    ASSERT_TRUE(r);
    if (r->status == 200) ++ok;
    if (r->status == 400 && json::parse(r->body, nullptr, false)["message"] == enText("error_monitor_quota")) ++quota;
  }
  // Exactly ten of each. If two requests could count the rows before either inserted, more than
  // ten would succeed; the row count below confirms that the answers match the table.
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(quota, 10);
  EXPECT_EQ(dbInt(*site, "SELECT COUNT(*) FROM tl_monitors WHERE user_id=? AND status IN (1,2)", {a.u.id}), 10);
}

TEST(UserMonitorsAPI, PauseUpdateLogsStatsAndList) {
  TILVAR_INSTALLED_SITE(site, kSite);
  Api a{*site, site->addUser("dave", 2)};
  ASSERT_TRUE(site->server.start()) << site->server.log();
  int status = 0;
  auto made = a.create(R"({"name":"A","url":"http://203.0.113.10/","interval_sec":300})", &status);
  ASSERT_EQ(status, 200) << made.dump();
  std::string ref = made["data"]["ref"];
  std::string base = "/api/user/monitors/" + ref;
  int64_t id = dbInt(*site, "SELECT MAX(id) FROM tl_monitors");

  // Pause, then resume.
  auto p1 = a.call("POST", base + "/pause");
  ASSERT_TRUE(p1);
  // One address does both: the first call pauses (status 2), the next resumes (status 1).
  EXPECT_EQ(p1->body, "{\"data\":{\"status\":2},\"success\":true}\n");
  // A paused monitor's next check is moved 365 days ahead (31536000 seconds). The 5 seconds allow
  // for the time between the server's clock reading and this one.
  EXPECT_GE(dbInt(*site, "SELECT next_check_at FROM tl_monitors WHERE id=?", {id}), std::time(nullptr) + 31536000 - 5);
  auto p2 = a.call("POST", base + "/pause");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->body, "{\"data\":{\"status\":1},\"success\":true}\n");

  // Update: every field is read again, method head becomes HEAD, the time-out is capped.
  auto up = a.call("PUT", base, R"({"name":"Renamed","url":"HTTPS://203.0.113.20/x","method":"head","interval_sec":900,"timeout_sec":120,"expected_status":-1})");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, "{\"data\":{\"ref\":\"" + ref + "\"},\"success\":true}\n");
  auto row = site->database->db().GetRowPrepared("SELECT * FROM tl_monitors WHERE id=?", {id});
  ASSERT_TRUE(row && *row);
  // The scheme is stored in lower case. Of the out-of-range values, the time-out 120 becomes 60
  // and the expected status -1 becomes 200.
  EXPECT_EQ(platform::db::toString(**row, "url"), "https://203.0.113.20/x");
  EXPECT_EQ(platform::db::toString(**row, "method"), "HEAD");
  EXPECT_EQ(platform::db::toInt64(**row, "timeout_sec"), 60);
  EXPECT_EQ(platform::db::toInt64(**row, "expected_status"), 200);
  // The body had no follow_redirects, and a field left out is stored as 0 instead of keeping its
  // old value.
  EXPECT_EQ(platform::db::toInt64(**row, "follow_redirects"), 0);

  // Stats with no checks, then logs and stats over stored checks.
  auto empty = a.get(base + "/stats?range=7D");
  EXPECT_EQ(empty["data"],
            (json{{"avg_ms", 0}, {"labels", json::array()}, {"probe_node_id", ""}, {"range", "7D"},
                  {"response_ms", json::array()}, {"total_checks", 0}, {"uptime_pct", 0}, {"uptime_series", json::array()}}));
  auto rawStats = a.call("GET", base + "/stats?range=7D");
  // Checked in the raw text because the parsed comparison treats 0 and 0.0 as equal.
  EXPECT_NE(rawStats->body.find("\"uptime_pct\":0,"), std::string::npos) << rawStats->body;
  int64_t now = std::time(nullptr);
  // Every fourth check fails, starting with i = 0: 15 down and 45 up. They lie one second apart,
  // from an hour ago up to i = 59, with response times of 100 to 159 ms.
  for (int i = 0; i < 60; ++i) {
    monitor::CheckLogEntry e;
    e.MonitorID = id;
    e.StatusCode = i % 4 ? 200 : 503;
    e.ResponseMs = 100 + i;
    e.IsUp = i % 4 ? 1 : 0;
    e.ErrorType = i % 4 ? "" : "unexpected_status";
    e.CheckedAt = now - 3600 + i;
    ASSERT_TRUE(monitor::InsertCheckLog(site->database->db(), e));
  }
  // An old check outside the day.
  monitor::CheckLogEntry old;
  old.MonitorID = id;
  old.IsUp = 1;
  old.CheckedAt = now - 2 * 86400;
  ASSERT_TRUE(monitor::InsertCheckLog(site->database->db(), old));

  auto logs = a.get(base + "/logs?limit=500");
  // A limit of 500 is cut to 50.
  ASSERT_EQ(logs["data"]["logs"].size(), 50u);
  auto first = logs["data"]["logs"][0];
  // Newest first, so the first record is i = 59; 59 % 4 is 3, hence an up check with status 200.
  EXPECT_EQ(first["checked_at"], now - 3600 + 59);
  EXPECT_EQ(first["status_code"], 200);
  EXPECT_EQ(first["is_up"], 1);
  EXPECT_EQ(first["result_class"], "success");
  EXPECT_EQ(first["probe_node_id"], "local");
  EXPECT_EQ(first["probe_node_name"], "Main site");
  EXPECT_EQ(first["error_label"], "-");
  EXPECT_EQ(first.size(), 12u);
  auto page2 = a.get(base + "/logs?limit=50&page=2");
  // 60 recent checks and the old one make 61, which leaves 11 for the second page.
  EXPECT_EQ(page2["data"]["logs"].size(), 11u);
  EXPECT_EQ(page2["data"]["page"], 2);
  auto down = a.get(base + "/logs?limit=1&page=60");
  ASSERT_EQ(down["data"]["logs"].size(), 1u);
  // With one record to a page, page 60 holds the 60th newest, i = 0, which is a failed check.
  EXPECT_EQ(down["data"]["logs"][0]["result_class"], "danger");
  EXPECT_EQ(down["data"]["logs"][0]["error_label"], "Unexpected status code");

  auto stats = a.get(base + "/stats");
  EXPECT_EQ(stats["data"]["total_checks"], 60);
  // 45 of 60 are up. The average of 100 to 159 is 129.5, and the integer division in the next line
  // expects it cut to 129.
  EXPECT_EQ(stats["data"]["uptime_pct"], 75);
  EXPECT_EQ(stats["data"]["avg_ms"], (100 + 159) / 2);
  EXPECT_EQ(stats["data"]["labels"].size(), 60u);
  // The series runs oldest first, unlike the logs, so it begins with the failed check i = 0.
  EXPECT_EQ(stats["data"]["uptime_series"][0], 0);
  EXPECT_EQ(stats["data"]["range"], "");
  // The wider range takes in the check from two days ago, which the default range left out.
  EXPECT_EQ(a.get(base + "/stats?range=7d")["data"]["total_checks"], 61);

  // The list: first record, filter reading, and the page navigation at 10 and 11 monitors.
  auto list = a.get("/api/user/monitors?filter=UP");
  auto d = list["data"];
  // Filter names are case-sensitive; "UP" is not recognised and falls back to "all".
  EXPECT_EQ(d["filter"], "all");
  EXPECT_EQ(d["max_monitors"], 10);
  ASSERT_EQ(d["monitors"].size(), 1u);
  auto m = d["monitors"][0];
  EXPECT_EQ(m["ref"], ref);
  EXPECT_EQ(m["name"], "Renamed");
  EXPECT_EQ(m["interval_sec"], 900);
  EXPECT_EQ(m["follow_redirects"], false);
  EXPECT_EQ(m["pause_label"], "Pause");
  // The stored checks went only into the log tables. The monitor's own row still has no state and
  // no last check, so the list shows "unknown" and "-".
  EXPECT_EQ(m["state_class"], "unknown");
  EXPECT_EQ(m["probe_node_ids"], json::array({"local"}));
  EXPECT_EQ(m["last_checked_label"], "-");
  EXPECT_FALSE(m.contains("id"));
  EXPECT_EQ(d["summary"], (json{{"down", 0}, {"total", 1}, {"unknown", 1}, {"up", 0}}));
  EXPECT_TRUE(d["pagination"]["PageNav"].is_null());

  // i % 3 gives three each of unknown, up and down. With the first monitor that makes ten, which
  // still fit on one page, so there is no navigation.
  for (int i = 0; i < 9; ++i) insertMonitor(*site, a.u.id, "s" + std::to_string(i), i % 3);
  EXPECT_TRUE(a.get("/api/user/monitors")["data"]["pagination"]["PageNav"].is_null());
  insertMonitor(*site, a.u.id, "eleventh", 2);
  insertMonitor(*site, a.u.id, "gone", 1, 0);
  auto full = a.get("/api/user/monitors?page=9")["data"];
  // Eleven monitors make two pages, and the request for page 9 is answered with the last one. The
  // deleted "gone" is not counted.
  EXPECT_EQ(full["pagination"]["TotalPages"], 2);
  EXPECT_EQ(full["pagination"]["Page"], 2);
  EXPECT_EQ(full["pagination"]["PageNav"].size(), 2u);
  EXPECT_EQ(full["monitors"].size(), 1u);
  EXPECT_EQ(full["monitors"][0]["name"], "Renamed");  // oldest last
  // Down is 3 plus "eleventh", unknown is 3 plus "Renamed", and up is 3, so the total is 11.
  // Counting "gone" would make up 4.
  EXPECT_EQ(full["summary"], (json{{"down", 4}, {"total", 11}, {"unknown", 4}, {"up", 3}}));
  auto downs = a.get("/api/user/monitors?filter=down")["data"];
  EXPECT_EQ(downs["filter"], "down");
  EXPECT_EQ(downs["monitors"].size(), 4u);
  EXPECT_EQ(downs["monitors"][0]["name"], "eleventh");
  EXPECT_EQ(downs["monitors"][0]["node_state_class"], "down");
}

}  // namespace
