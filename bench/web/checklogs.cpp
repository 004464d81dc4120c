// Check-log reads of the real server binary over a seeded month: the monitor detail page, the chart
// API (24 h and 30 d), the logs API (first and a deep page), the admin check-log list and the admin
// dashboard. One monitor is checked every minute for 30 days (43,200 rows), 100 others share
// 40,000 rows, and a small monitor has 100 rows (the detail page's baseline). For each scenario:
// the rows MariaDB reads for one request (the server's Handler_read% counters around it), then wrk
// for p50/p99 and our and MariaDB's CPU per request.
//
// Then the admin check-log list on sites of 10, 100 and 10,000 monitors sharing 83,200 checks of
// this month (one in 400 down; 17,280 of them in the last day): without a filter, down only, one
// monitor, and the dashboard. A small tl_monitors once made MariaDB scan and sort the whole month
// for each list; the dashboard's count of the last day walked the month whenever its kept
// statement ran again.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "monitor/check_log_tables.h"
#include "bench_site.h"
#include "support/http_client.h"
#include "support/installed_site.h"
#include "support/proc_stats.h"
#include "support/wrk.h"

namespace {

using testsupport::runWrk;
using testsupport::WrkResult;

// Sum of the server's Handler_read% counters (every row and index entry read by any session).
long long handlerReads(platform::db::Database& db) {
  auto rows = db.GetAllPrepared("SHOW GLOBAL STATUS LIKE 'Handler_read%'");
  if (!rows) return -1;
  long long sum = 0;
  for (const auto& r : *rows) sum += platform::db::toInt64(r, "Value");
  return sum;
}

struct Scenario {
  std::string name;
  std::string path;
  const testsupport::SiteUser* user;
};

bool insertLogs(platform::db::Database& db, const std::map<std::string, std::vector<std::vector<int64_t>>>& byTable) {
  for (const auto& [table, rows] : byTable) {
    if (auto r = monitor::EnsureCheckLogTable(db, table); !r) {
      std::fprintf(stderr, "table %s: %s\n", table.c_str(), r.error().message.c_str());
      return false;
    }
    for (size_t done = 0; done < rows.size();) {
      size_t n = std::min<size_t>(1000, rows.size() - done);
      std::string sql = "INSERT INTO " + table +
                        " (monitor_id, probe_node_id, probe_region_code, status_code, response_ms, is_up, "
                        "error_type, error_message, checked_at) VALUES ";
      platform::db::Args args;
      for (size_t i = 0; i < n; ++i) {
        const auto& v = rows[done + i];  // monitor, checked_at, serial
        bool up = v[2] % 37 != 0;
        sql += i ? ",(?,'local','default',?,?,?,?,?,?)" : "(?,'local','default',?,?,?,?,?,?)";
        args.insert(args.end(), {v[0], up ? 200 : 503, 40 + v[2] % 400, up ? 1 : 0, up ? "" : "http_status",
                                 up ? "" : "HTTP 503 Service Unavailable", v[1]});
      }
      if (auto r = db.InsertPrepared(sql, args); !r) {
        std::fprintf(stderr, "insert: %s\n", r.error().message.c_str());
        return false;
      }
      done += n;
    }
  }
  return true;
}

std::string msText(double ms) {
  if (ms < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

// One request per scenario for the rows read, then wrk; a line each. False on a failed request.
bool runScenarios(testsupport::InstalledSite& site, const std::vector<Scenario>& scenarios, int seconds, int conns,
                  const std::string& only) {
  auto& db = site.database->db();
  pid_t dbPid = testsupport::mariadbPid(db);
  // What reading the counters itself adds.
  long long o0 = handlerReads(db), o1 = handlerReads(db);
  long long overhead = o1 - o0;
  std::printf("%-30s %10s %9s %8s %9s %9s %10s %9s %6s\n", "scenario", "rows read", "bytes", "req/s", "p50 ms",
              "p99 ms", "our CPU/r", "DB CPU/r", "errors");
  for (const auto& s : scenarios) {
    if (s.name.find(only) == std::string::npos) continue;
    std::string cookie = s.user->cookie;
    // Requests of the last wrk run still in the server would be counted too: wait until its
    // counters rest, then one warm request and one counted.
    for (int i = 0; i < 100; ++i) {
      long long a = handlerReads(db);
      usleep(100 * 1000);
      if (handlerReads(db) - a <= 2 * overhead) break;
    }
    auto warm = testsupport::httpRequest(site.server.port(), "GET", s.path, {{"Cookie", cookie}});
    long long before = handlerReads(db);
    auto one = testsupport::httpRequest(site.server.port(), "GET", s.path, {{"Cookie", cookie}});
    long long after = handlerReads(db);
    if (!warm || !one || one->status != 200) {
      std::fprintf(stderr, "%s: status %d\n", s.name.c_str(), one ? one->status : 0);
      return false;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(site.server.port()) + s.path;
    double c0 = testsupport::cpuSecondsOf(site.server.pid());
    double d0 = dbPid > 0 ? testsupport::cpuSecondsOf(dbPid) : 0;
    WrkResult w = runWrk(url, conns, seconds, "", "Cookie: " + cookie);
    double c1 = testsupport::cpuSecondsOf(site.server.pid());
    double d1 = dbPid > 0 ? testsupport::cpuSecondsOf(dbPid) : 0;
    double n = static_cast<double>(w.requests);
    std::printf("%-30s %10lld %9zu %8.0f %9.2f %9.2f %10s %9s %6lld\n", s.name.c_str(), after - before - overhead,
                one->body.size(), w.rps, w.p50ms, w.p99ms, msText(n > 0 ? (c1 - c0) * 1000 / n : -1).c_str(),
                msText(n > 0 && dbPid > 0 ? (d1 - d0) * 1000 / n : -1).c_str(), w.bad);
    std::fflush(stdout);
  }
  return true;
}

// A site of n monitors with 83,200 checks this month, made by the server itself (seq_1_to_N).
bool runSiteSize(int n, int seconds, int conns, const std::string& only) {
  auto made = makeBenchSite(nlohmann::json::object());
  if (!made) return false;
  auto& site = *made;
  auto admin = site.addUser("boss", 1);
  auto& db = site.database->db();
  const int64_t now = std::time(nullptr);
  // 65,920 checks over the 15 days before the last day, 17,280 in the last day (the dashboard's
  // figures); all in this month's table, whatever the day of the month.
  constexpr int64_t kOlderRows = 65920;
  const std::string table = monitor::CheckLogTableForUnix(0);
  auto ok = [](const auto& r, const char* what) {
    if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    return r.has_value();
  };
  if (!ok(db.UpdatePrepared("INSERT INTO tl_monitors (id, user_id, name, url, status) SELECT seq, ?, "
                            "CONCAT('site ', seq), CONCAT('https://s', seq, '.example/'), 1 FROM seq_1_to_" +
                                std::to_string(n),
                            {admin.id}),
          "monitors") ||
      !ok(monitor::EnsureCheckLogTable(db, table), "table") ||
      !ok(db.UpdatePrepared("INSERT INTO " + table +
                                " (monitor_id, status_code, response_ms, is_up, error_type, checked_at) "
                                "SELECT seq % ? + 1, IF(seq % 400 = 0, 503, 200), 80, seq % 400 <> 0, "
                                "IF(seq % 400 = 0, 'unexpected_status', ''), "
                                "IF(seq <= ?, ? - 15 * 86400 + seq * 18, ? - 86400 + (seq - ?) * 5) "
                                "FROM seq_1_to_83200",
                            {static_cast<int64_t>(n), kOlderRows, now, now, kOlderRows}),
          "checks") ||
      !ok(db.UpdatePrepared("UPDATE tl_monitors SET current_state = IF(id % 50 = 0, 2, 1), last_checked_at = ?",
                            {now}),
          "states"))
    return false;
  if (!site.server.start()) {
    std::fprintf(stderr, "server: %s\n", site.server.log().c_str());
    return false;
  }
  const std::string label = fmt::format("{} monitors: ", n);
  std::vector<Scenario> scenarios = {
      {label + "admin list", "/admin/check-logs", &admin},
      {label + "down only", "/admin/check-logs?result=down", &admin},
      {label + "one monitor", fmt::format("/admin/check-logs?monitor_id={}", n / 2 + 1), &admin},
      {label + "dashboard", "/admin", &admin},
  };
  return runScenarios(site, scenarios, seconds, conns, only);
}

bool runSiteSizes(int seconds, int conns, const std::string& only) {
  std::printf("admin check-log list, 83,200 checks this month:\n");
  for (int n : {10, 100, 10000}) {
    if (!only.empty() &&
        fmt::format("{} monitors: admin list down only one monitor dashboard", n).find(only) == std::string::npos)
      continue;
    if (!runSiteSize(n, seconds, conns, only)) return false;
  }
  return true;
}

}  // namespace

// bench/web/run.sh checklogs [seconds-per-scenario=5] [connections=4] [only scenarios naming this]
int runCheckLogsBench(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int conns = argc > 2 ? std::atoi(argv[2]) : 4;
  std::string only = argc > 3 ? argv[3] : "";
  auto made = makeBenchSite(nlohmann::json::object());
  if (!made) return 1;
  auto& site = *made;
  auto user = site.addUser("bench", 2);
  auto admin = site.addUser("boss", 1);
  auto& db = site.database->db();
  const int64_t now = std::time(nullptr);

  // Monitor 1: every minute for 30 days; 2: 100 checks; 3..102: 400 checks each.
  std::string sql =
      "INSERT INTO tl_monitors (id, user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
      "follow_redirects, probe_node_id, probe_region_code, status, current_state, last_status_code, "
      "last_response_ms, last_checked_at, next_check_at, created_at, updated_at) VALUES ";
  platform::db::Args args;
  for (int id = 1; id <= 102; ++id) {
    sql += id > 1 ? ",(?,?,?,?,'GET',60,30,200,1,'local','default',1,1,200,80,?,?,?,?)"
                  : "(?,?,?,?,'GET',60,30,200,1,'local','default',1,1,200,80,?,?,?,?)";
    args.insert(args.end(), {id, user.id, "site " + std::to_string(id), "https://203.0.113." + std::to_string(id) + "/",
                             now, now + 60, now - 31 * 86400, now});
  }
  if (auto r = db.InsertPrepared(sql, args); !r) {
    std::fprintf(stderr, "monitors: %s\n", r.error().message.c_str());
    return 1;
  }
  if (auto r = db.UpdatePrepared(
          "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, "
          "last_checked_at, last_status_code, last_response_ms, current_state, created_at, updated_at) "
          "SELECT id, 'local', 'default', next_check_at, last_checked_at, last_status_code, last_response_ms, "
          "current_state, created_at, updated_at FROM tl_monitors");
      !r) {
    std::fprintf(stderr, "assignments: %s\n", r.error().message.c_str());
    return 1;
  }
  std::map<std::string, std::vector<std::vector<int64_t>>> byTable;
  int64_t serial = 0, total = 0;
  auto add = [&](int64_t monitorID, int64_t at) {
    byTable[monitor::CheckLogTableForUnix(at)].push_back({monitorID, at, ++serial});
    ++total;
  };
  for (int64_t i = 0; i < 43200; ++i) add(1, now - 30 - i * 60);
  for (int64_t i = 0; i < 100; ++i) add(2, now - 45 - i * 300);
  for (int64_t k = 0; k < 100; ++k)
    for (int64_t j = 0; j < 400; ++j) add(3 + k, now - 10 - j * 6480 - k * 64);
  if (!insertLogs(db, byTable)) return 1;
  if (!site.server.start()) {
    std::fprintf(stderr, "server: %s\n", site.server.log().c_str());
    return 1;
  }

  auto refOf = [&](int64_t id) -> std::string {
    auto r = testsupport::httpRequest(site.server.port(), "GET", "/user/monitors/" + std::to_string(id),
                                      {{"Cookie", user.cookie}});
    if (!r || r->status != 302) return {};
    std::string loc = r->header("Location");
    return loc.substr(loc.rfind('/') + 1);
  };
  std::string bigRef = refOf(1), smallRef = refOf(2);
  if (bigRef.empty() || smallRef.empty()) {
    std::fprintf(stderr, "no monitor reference from the detail page's redirect\n");
    return 1;
  }
  std::vector<Scenario> scenarios = {
      {"detail page, 100 rows", "/user/monitors/" + smallRef, &user},
      {"detail page, 43,200 rows", "/user/monitors/" + bigRef, &user},
      {"chart API 24 h", "/api/user/monitors/" + bigRef + "/stats?range=24h", &user},
      {"chart API 30 d", "/api/user/monitors/" + bigRef + "/stats?range=30d", &user},
      {"logs API page 1", "/api/user/monitors/" + bigRef + "/logs?page=1", &user},
      {"logs API page 20", "/api/user/monitors/" + bigRef + "/logs?page=20", &user},
      {"logs API page 864 (last)", "/api/user/monitors/" + bigRef + "/logs?page=864", &user},
      {"admin check-log list", "/admin/check-logs", &admin},
      {"admin list, monitor 1, down", "/admin/check-logs?monitor_id=1&result=down", &admin},
      {"admin dashboard", "/admin", &admin},
  };

  std::printf("load average before: %s; %lld check-log rows in %zu tables; %d s per scenario, %d connections; "
              "server pid %d\n",
              testsupport::loadAverage().c_str(), static_cast<long long>(total), byTable.size(), seconds, conns,
              static_cast<int>(site.server.pid()));
  std::fflush(stdout);
  if (!runScenarios(site, scenarios, seconds, conns, only)) return 1;
  if (!runSiteSizes(seconds, conns, only)) return 1;
  std::printf("load average after: %s\n", testsupport::loadAverage().c_str());
  return 0;
}
