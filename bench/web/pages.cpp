// Rendered pages of the real server binary: the themed 404, the home page and a signed-in user
// page under wrk beside a static file served by the same server, and the system calls one
// request of each page (also an admin page and a public page) makes (strace -f -c attached to
// the server for a series of requests).
// Prints requests/s, p50/p99 latency and the server process's CPU per request.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_site.h"
#include "support/http_client.h"
#include "support/installed_site.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "support/wrk.h"

namespace {

using testsupport::WrkResult;

struct Page {
  const char* label;
  std::string path;
  std::string cookie;
  int status;
};

struct SyscallCounts {
  long long stat = 0, open = 0, dirRead = 0, total = 0;
  bool ok = false;
};

// Attaches strace to every thread of pid, runs requests, detaches, and sums the summary table.
SyscallCounts straceCount(pid_t pid, int port, const Page& page, int requests) {
  SyscallCounts out;
  char tmpl[] = "/tmp/tilvar-bench-strace-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return out;
  close(fd);
  int errPipe[2];
  if (pipe(errPipe) != 0) return out;
  pid_t tracer = fork();
  if (tracer == 0) {
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    close(errPipe[1]);
    std::string p = std::to_string(pid);
    execlp("strace", "strace", "-f", "-c", "-o", tmpl, "-p", p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errPipe[1]);
  // strace reports on stderr once it holds every thread.
  std::string err;
  char buf[512];
  while (err.find("attached") == std::string::npos) {
    ssize_t n = read(errPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  bool attached = err.find("attached") != std::string::npos;
  if (attached) {
    testsupport::HttpConnection c(port);
    std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "text/html"}};
    if (!page.cookie.empty()) headers.emplace_back("Cookie", page.cookie);
    for (int i = 0; i < requests; ++i) {
      auto r = c.request("GET", page.path, headers);
      if (!r || r->status != page.status) {
        attached = false;
        break;
      }
    }
  }
  kill(tracer, SIGINT);
  int status = 0;
  waitpid(tracer, &status, 0);
  close(errPipe[0]);
  std::ifstream in(tmpl);
  std::string line;
  while (attached && std::getline(in, line)) {
    // % time  seconds  usecs/call  calls  [errors]  syscall
    std::istringstream ls(line);
    std::vector<std::string> cols;
    for (std::string w; ls >> w;) cols.push_back(w);
    if (cols.size() < 5 || cols[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const std::string& name = cols.back();
    long long calls = std::atoll(cols[3].c_str());
    if (name == "total") {
      out.total = calls;
      continue;
    }
    if (name == "stat" || name == "lstat" || name == "newfstatat" || name == "statx" || name == "fstatat64")
      out.stat += calls;
    else if (name == "open" || name == "openat" || name == "openat2")
      out.open += calls;
    else if (name == "getdents64" || name == "getdents")
      out.dirRead += calls;
  }
  out.ok = attached && out.total > 0;
  unlink(tmpl);
  return out;
}

// Pages are fetched as a browser asks for them, so the 404 is the themed one.
const char* kAcceptHTML = "wrk.headers[\"Accept\"] = \"text/html\"\n";

}  // namespace

int runPagesBench(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  int traced = argc > 3 ? std::atoi(argv[3]) : 200;
  bool haveStrace = std::system("command -v strace >/dev/null 2>&1") == 0;

  // Both packs loaded and the switcher on: every page lists the locales with their flags.
  auto made = makeBenchSite(nlohmann::json::parse(R"({"language":{"enable_switch":true}})"));
  if (!made) return 1;
  auto& site = *made;
  auto user = site.addUser("bench", 2);
  auto admin = site.addUser("root", 1);
  if (!site.server.start()) {
    std::fprintf(stderr, "server: %s\n", site.server.log().c_str());
    return 1;
  }
  int port = site.server.port();
  std::vector<Page> pages = {
      {"static file /assets/css/app.css", "/assets/css/app.css", "", 200},
      {"themed 404 /no-such-page", "/no-such-page", "", 404},
      {"home page /", "/", "", 200},
      {"user page /user/monitors", "/user/monitors", user.cookie, 200},
      {"admin page /admin", "/admin", admin.cookie, 200},
      {"public page /about", "/about", "", 200},
  };
  // Folders changed within the last second are read again on every call (their times could not
  // show a change made in the same clock tick); the site was copied just now.
  sleep(2);
  // One request of each page first: every answer is checked, and what pages remember is in place.
  for (const auto& p : pages) {
    std::vector<std::pair<std::string, std::string>> h = {{"Accept", "text/html"}};
    if (!p.cookie.empty()) h.emplace_back("Cookie", p.cookie);
    auto r = testsupport::httpRequest(port, "GET", p.path, h);
    if (!r || r->status != p.status) {
      std::fprintf(stderr, "%s answered %d, expected %d\n", p.path.c_str(), r ? r->status : 0, p.status);
      return 1;
    }
  }

  std::printf("load average before: %s; server pid %d, %d s per phase, %d connections\n",
              testsupport::loadAverage().c_str(), static_cast<int>(site.server.pid()), seconds, conns);
  if (haveStrace) {
    std::printf("\nsystem calls per request (strace -f -c over %d keep-alive requests)\n", traced);
    std::printf("%-34s %8s %8s %8s %8s\n", "page", "stat", "open", "dirread", "all");
    for (const auto& p : pages) {
      auto c = straceCount(site.server.pid(), port, p, traced);
      if (!c.ok) {
        std::printf("%-34s (strace could not attach or a request failed)\n", p.label);
        continue;
      }
      double n = traced;
      std::printf("%-34s %8.2f %8.2f %8.2f %8.2f\n", p.label, c.stat / n, c.open / n, c.dirRead / n, c.total / n);
    }
  }

  testsupport::TempDir tmp;
  std::string script = (tmp.path() / "accept-html.lua").string();
  std::ofstream(script) << kAcceptHTML;
  std::printf("\n%-34s %10s %9s %9s %10s %8s %8s\n", "page (wrk)", "req/s", "p50 ms", "p99 ms", "CPU/req",
              "of static", "non-2xx");
  double staticRps = 0;
  for (const auto& p : pages) {
    if (p.path == "/admin" || p.path == "/about") continue;  // system calls only
    std::string url = "http://127.0.0.1:" + std::to_string(port) + p.path;
    double c0 = testsupport::cpuSecondsOf(site.server.pid());
    WrkResult r = testsupport::runWrk(url, conns, seconds, script, p.cookie.empty() ? "" : "Cookie: " + p.cookie);
    double c1 = testsupport::cpuSecondsOf(site.server.pid());
    if (staticRps == 0) staticRps = r.rps;
    double cpu = r.requests > 0 ? (c1 - c0) * 1e6 / static_cast<double>(r.requests) : -1;
    std::printf("%-34s %10.0f %9.2f %9.2f %8.0f us %7.0f%% %8lld\n", p.label, r.rps, r.p50ms, r.p99ms, cpu,
                staticRps > 0 ? 100 * r.rps / staticRps : 0, r.bad);
    std::fflush(stdout);
  }
  std::printf("load average after: %s\n", testsupport::loadAverage().c_str());
  return 0;
}
