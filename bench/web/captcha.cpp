// The captcha endpoint (GET /api/v1/captcha/new) of the real server binary under wrk: answers/s,
// p50/p99 and the server process's CPU per answer (utime + stime around the run, HTTP included),
// beside the CPU of NewCaptcha alone in this process. Every request carries another forwarded
// address (wrk connects from loopback, so X-Forwarded-For counts): each wrk thread cycles over
// 15,000 addresses of its own, which keeps every address under the limiter's 40 a minute up to
// 40,000 answers/s and the limiter's keys under its 65,536.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_site.h"
#include "support/http_client.h"
#include "support/installed_site.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "support/wrk.h"
#include "user/captcha.h"

namespace {

const char* kForwardedScript = R"(local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
local n = 0
request = function()
  n = n + 1
  local i = n % 15000
  local addr = "10." .. tid .. "." .. math.floor(i / 256) .. "." .. (i % 256)
  return wrk.format("GET", "/api/v1/captcha/new", {["X-Forwarded-For"] = addr})
end
)";

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int runCaptchaBench(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int conns = argc > 2 ? std::atoi(argv[2]) : 16;

  // In this process first: the image, its encoding and the store, without HTTP.
  constexpr int kCalls = 2000;
  std::size_t bytes = 0;
  double t0 = threadCPUSeconds();
  for (int i = 0; i < kCalls; ++i) {
    auto c = user::NewCaptcha();
    if (!c) {
      std::fprintf(stderr, "NewCaptcha: %s\n", c.error().what().c_str());
      return 1;
    }
    bytes += c->image.size();
  }
  double t1 = threadCPUSeconds();
  std::printf("NewCaptcha in process: %.3f ms CPU each, data URL %zu bytes on average (%d calls)\n",
              (t1 - t0) * 1000 / kCalls, bytes / kCalls, kCalls);

  auto made = makeBenchSite(nlohmann::json::object());
  if (!made) return 1;
  auto& site = *made;
  if (!site.server.start()) {
    std::fprintf(stderr, "server: %s\n", site.server.log().c_str());
    return 1;
  }
  int port = site.server.port();
  auto probe = testsupport::httpRequest(port, "GET", "/api/v1/captcha/new", {{"X-Forwarded-For", "10.255.0.1"}});
  if (!probe || probe->status != 200 || probe->body.find("data:image/png;base64,") == std::string::npos) {
    std::fprintf(stderr, "captcha answer not as expected: %d %s\n", probe ? probe->status : 0,
                 probe ? probe->body.substr(0, 300).c_str() : "");
    return 1;
  }
  testsupport::TempDir tmp;
  std::string script = (tmp.path() / "captcha.lua").string();
  std::ofstream(script) << kForwardedScript;

  std::printf("load average before: %s; server pid %d, %d s, %d connections\n", testsupport::loadAverage().c_str(),
              static_cast<int>(site.server.pid()), seconds, conns);
  std::fflush(stdout);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/captcha/new";
  double c0 = testsupport::cpuSecondsOf(site.server.pid());
  auto r = testsupport::runWrk(url, conns, seconds, script, "");
  double c1 = testsupport::cpuSecondsOf(site.server.pid());
  double cpuMs = r.requests > 0 ? (c1 - c0) * 1000 / static_cast<double>(r.requests) : -1;
  std::printf("%-28s %10s %9s %9s %12s %10s %8s\n", "phase", "answers/s", "p50 ms", "p99 ms", "CPU/answer", "cores",
              "non-2xx");
  std::printf("%-28s %10.0f %9.2f %9.2f %9.3f ms %10.2f %8lld\n", "GET /api/v1/captcha/new", r.rps, r.p50ms, r.p99ms,
              cpuMs, seconds > 0 ? (c1 - c0) / seconds : 0, r.bad);
  std::printf("load average after: %s\n", testsupport::loadAverage().c_str());
  return r.bad == 0 ? 0 : 1;
}
