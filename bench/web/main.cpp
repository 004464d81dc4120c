// The signed-in monitor list of the real server binary under wrk: a user with 1,000 monitors
// (each with its probe-node row), GET /api/user/monitors over the list's pages (ten monitors a
// page) at 1, 64, 100 and 1,000 keep-alive connections; at 64 also with MALLOC_ARENA_MAX=16 (the
// same binary restarted), beside the default. Beside it, in the same run and at the same
// connection counts, our HTTP server's trivial answer (a bare handler, no database), which is
// the ceiling any route of ours can reach. Prints requests/s, p50/p99 latency, the server
// process's CPU per request and the ratio to the ceiling.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/http/server.h"
#include "bench_site.h"
#include "support/http_client.h"
#include "support/installed_site.h"
#include "support/proc_stats.h"
#include "support/wrk.h"

namespace {

using namespace platform::http;
using testsupport::WrkResult;
using testsupport::runWrk;

std::string msText(double ms) {
  if (ms < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", ms);
  return buf;
}

void printRow(const char* phase, int conns, const WrkResult& r, double cpuMsPerReq, double dbMsPerReq,
              double ceiling) {
  std::printf("%-34s %6d %10.0f %9.2f %9.2f %10s %10s %7s %6lld\n", phase, conns, r.rps, r.p50ms, r.p99ms,
              msText(cpuMsPerReq).c_str(), msText(dbMsPerReq).c_str(),
              ceiling > 0 ? (std::to_string(static_cast<int>(100 * r.rps / ceiling + 0.5)) + "%").c_str() : "-",
              r.bad);
}

}  // namespace

int runCheckLogsBench(int argc, char** argv);  // checklogs.cpp
int runPagesBench(int argc, char** argv);      // pages.cpp
int runCaptchaBench(int argc, char** argv);    // captcha.cpp
int runCaptchaFloodBench(int argc, char** argv);  // captcha.cpp

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "checklogs") return runCheckLogsBench(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "pages") return runPagesBench(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "captcha") return runCaptchaBench(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "captcha-flood") return runCaptchaFloodBench(argc - 1, argv + 1);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int monitors = argc > 2 ? std::atoi(argv[2]) : 1000;
  // The pool's idle ceiling (database.max_idle_conns); 0 keeps the site default (10 of 30 open).
  int idleConns = argc > 3 ? std::atoi(argv[3]) : 0;

  auto sections = nlohmann::json::object();
  if (idleConns > 0) sections["database"] = {{"max_idle_conns", idleConns}};
  auto made = makeBenchSite(std::move(sections));
  if (!made) return 1;
  auto& site = *made;
  auto user = site.addUser("bench", 2);
  auto& db = site.database->db();
  int64_t now = std::time(nullptr);
  // Rows in chunks of 100 through one multi-row statement each.
  for (int done = 0; done < monitors;) {
    int n = std::min(100, monitors - done);
    std::string sql =
        "INSERT INTO tl_monitors (user_id, name, url, method, interval_sec, timeout_sec, expected_status, "
        "follow_redirects, probe_node_id, probe_region_code, status, current_state, last_status_code, "
        "last_response_ms, last_checked_at, next_check_at, created_at, updated_at) VALUES ";
    platform::db::Args args;
    for (int i = 0; i < n; ++i) {
      int k = done + i;
      sql += i ? ",(?,?,?,'GET',300,30,200,1,'local','default',?,?,200,?,?,?,?,?)"
               : "(?,?,?,'GET',300,30,200,1,'local','default',?,?,200,?,?,?,?,?)";
      args.insert(args.end(), {user.id, "site " + std::to_string(k), "https://203.0.113." + std::to_string(k % 250 + 1) + "/",
                               k % 17 == 0 ? 2 : 1, k % 9 == 0 ? 2 : 1, 80 + k % 300, now - 60, now + 240, now, now});
    }
    if (auto r = db.InsertPrepared(sql, args); !r) {
      std::fprintf(stderr, "insert: %s\n", r.error().message.c_str());
      return 1;
    }
    done += n;
  }
  if (auto r = db.UpdatePrepared(
          "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at, "
          "last_checked_at, last_status_code, last_response_ms, current_state, created_at, updated_at) "
          "SELECT id, 'local', 'default', next_check_at, last_checked_at, last_status_code, last_response_ms, "
          "current_state, created_at, updated_at FROM tl_monitors WHERE user_id=?",
          {user.id});
      !r) {
    std::fprintf(stderr, "assignments: %s\n", r.error().message.c_str());
    return 1;
  }
  if (!site.server.start()) {
    std::fprintf(stderr, "server: %s\n", site.server.log().c_str());
    return 1;
  }
  int pages = (monitors + 9) / 10;
  auto probe = testsupport::httpRequest(site.server.port(), "GET", "/api/user/monitors?page=2",
                                        {{"Cookie", user.cookie}});
  if (!probe || probe->status != 200 || probe->body.find("\"Total\":" + std::to_string(monitors)) == std::string::npos) {
    std::fprintf(stderr, "list answer not as expected: %d %s\n", probe ? probe->status : 0,
                 probe ? probe->body.substr(0, 300).c_str() : "");
    return 1;
  }

  // Every request asks for another page of the list.
  char scriptPath[] = "/tmp/tilvar-bench-web-XXXXXX.lua";
  int fd = mkstemps(scriptPath, 4);
  std::string lua = "local n = 0\nrequest = function()\n  n = n + 1\n  return wrk.format(\"GET\", "
                    "\"/api/user/monitors?page=\" .. ((n % " +
                    std::to_string(pages) + ") + 1))\nend\n";
  if (fd < 0 || write(fd, lua.data(), lua.size()) != static_cast<ssize_t>(lua.size())) return 1;
  close(fd);

  ServerOptions bareOpts;
  bareOpts.address = "127.0.0.1:0";
  bareOpts.maxConnectionsPerAddress = 0;
  Server bare(
      [](Request&, ResponseWriter& w) {
        w.header().set("Content-Type", "text/plain");
        w.write("ok");
      },
      std::move(bareOpts));
  if (auto r = bare.start(); !r) {
    std::fprintf(stderr, "bare server: %s\n", r.error().what().c_str());
    return 1;
  }
  std::string bareURL = "http://127.0.0.1:" + std::to_string(bare.port()) + "/";
  std::string listURL = "http://127.0.0.1:" + std::to_string(site.server.port()) + "/api/user/monitors";

  std::printf("load average before: %s; %d monitors, %d pages of 10, %d s per phase; server pid %d\n",
              testsupport::loadAverage().c_str(), monitors, pages, seconds, static_cast<int>(site.server.pid()));
  std::fflush(stdout);
  pid_t dbPid = testsupport::mariadbPid(db);
  std::printf("%-34s %6s %10s %9s %9s %10s %10s %7s %6s\n", "phase", "conns", "req/s", "p50 ms", "p99 ms",
              "our CPU/r", "DB CPU/r", "of ceil", "errors");
  auto measureList = [&](const char* phase, int conns, double ceilingRps) {
    double c0 = testsupport::cpuSecondsOf(site.server.pid());
    double d0 = dbPid > 0 ? testsupport::cpuSecondsOf(dbPid) : 0;
    auto list = runWrk(listURL, conns, seconds, scriptPath, "Cookie: " + user.cookie);
    double c1 = testsupport::cpuSecondsOf(site.server.pid());
    double d1 = dbPid > 0 ? testsupport::cpuSecondsOf(dbPid) : 0;
    double n = static_cast<double>(list.requests);
    printRow(phase, conns, list, n > 0 ? (c1 - c0) * 1000 / n : -1, n > 0 && dbPid > 0 ? (d1 - d0) * 1000 / n : -1,
             ceilingRps);
    return list;
  };
  // The same binary restarted with an environment change (the site, its data and sessions stay).
  auto restartWith = [&](const char* name, const char* value) {
    site.server.stop();
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
    if (!site.server.start()) {
      std::fprintf(stderr, "server restart: %s\n", site.server.log().c_str());
      std::exit(1);
    }
    runWrk(listURL, 16, 2, scriptPath, "Cookie: " + user.cookie);  // warm-up, not counted
  };
  const char* arenaEnv = std::getenv("MALLOC_ARENA_MAX");
  const std::string arenaSaved = arenaEnv != nullptr ? arenaEnv : "";
  for (int conns : {1, 64, 100, 1000}) {
    auto ceiling = runWrk(bareURL, conns, seconds, "", "");
    printRow("trivial answer (ceiling)", conns, ceiling, -1, -1, 0);
    auto list = measureList("GET /api/user/monitors (signed in)", conns, ceiling.rps);
    if (conns == 64) {
      // The allocator's arena count against the default: glibc gives every thread that allocates
      // under contention an arena of its own unless the process caps them.
      // Default, capped, default again: the mean of the two default runs against the capped one
      // cancels the drift of the other load on the machine.
      restartWith("MALLOC_ARENA_MAX", "16");
      auto arenas = measureList("  same, MALLOC_ARENA_MAX=16", conns, ceiling.rps);
      restartWith("MALLOC_ARENA_MAX", arenaEnv != nullptr ? arenaSaved.c_str() : nullptr);
      auto again = measureList("  same, default again", conns, ceiling.rps);
      std::printf("  default / MALLOC_ARENA_MAX=16 at %d connections: %.0f%%\n", conns,
                  arenas.rps > 0 ? 100 * (list.rps + again.rps) / 2 / arenas.rps : 0.0);
    }
  }
  std::printf("load average after: %s\n", testsupport::loadAverage().c_str());
  unlink(scriptPath);
  bare.stop();
  return 0;
}
