// The captcha endpoint (GET /api/v1/captcha/new) of the real server binary under wrk: answers/s,
// p50/p99 and the server process's CPU per answer (utime + stime around the run, HTTP included),
// beside the CPU of NewCaptcha alone in this process. Every request carries another forwarded
// address (wrk connects from loopback, so X-Forwarded-For counts): each wrk thread cycles over
// 15,000 addresses of its own, which keeps every address under the limiter's 40 a minute up to
// 40,000 answers/s and the limiter's keys under its 65,536.
//
// captcha-flood: floods as the limits let them through (1,000 IPv4 addresses, or a new /64 of one
// IPv6 /48 per request) for a while, and whether the captchas two users fetched before and
// during the flood are still accepted afterwards, with the server's resident memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_site.h"
#include "support/captcha_decoder.h"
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

// Every connection cycles over the same 1,000 IPv4 addresses.
const char* kFloodV4Script = R"(local n = 0
request = function()
  n = n + 1
  local i = n % 1000
  local addr = "10.77." .. math.floor(i / 250) .. "." .. (i % 250)
  return wrk.format("GET", "/api/v1/captcha/new", {["X-Forwarded-For"] = addr})
end
)";

// A new /64 of 2001:db8:77::/48 for every request (4,096 per wrk thread, in turn).
const char* kFloodV6Script = R"(local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
local n = 0
request = function()
  n = n + 1
  local addr = string.format("2001:db8:77:%x::1", (tid * 4096 + n % 4096) % 65536)
  return wrk.format("GET", "/api/v1/captcha/new", {["X-Forwarded-For"] = addr})
end
)";

}  // namespace

int runCaptchaBench(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int conns = argc > 2 ? std::atoi(argv[2]) : 16;

  // In this process first: the image, its encoding and the store, without HTTP.
  constexpr int kCalls = 2000;
  std::size_t bytes = 0;
  double t0 = testsupport::threadCpuSeconds();
  for (int i = 0; i < kCalls; ++i) {
    auto c = user::NewCaptcha("192.0.2.1");
    if (!c) {
      std::fprintf(stderr, "NewCaptcha: %s\n", c.error().what().c_str());
      return 1;
    }
    bytes += c->image.size();
  }
  double t1 = testsupport::threadCpuSeconds();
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

namespace {

struct UserCaptcha {
  std::string client, key, answer;
};

std::optional<UserCaptcha> fetchUserCaptcha(int port, const std::string& client) {
  auto r = testsupport::httpRequest(port, "GET", "/api/v1/captcha/new", {{"X-Forwarded-For", client}});
  if (!r || r->status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("data")) return std::nullopt;
  auto answer = testsupport::decodeCaptchaDataURL(j["data"].value("image", ""));
  if (!answer) return std::nullopt;
  return UserCaptcha{client, j["data"].value("key", ""), *answer};
}

// Signs in as a name without an account: a right captcha gets as far as the password.
bool captchaAccepted(int port, const UserCaptcha& c) {
  std::string body = "username=flood-bench-nobody&password=guess&captcha_key=" + c.key + "&captcha=" + c.answer;
  auto r = testsupport::httpRequest(port, "POST", "/login",
                                    {{"X-Forwarded-For", c.client},
                                     {"X-Requested-With", "XMLHttpRequest"},
                                     {"Content-Type", "application/x-www-form-urlencoded"}},
                                    body);
  return r && r->body.find("Wrong user name or password") != std::string::npos;
}

}  // namespace

int runCaptchaFloodBench(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  int conns = argc > 2 ? std::atoi(argv[2]) : 16;
  std::string only = argc > 3 ? argv[3] : "";  // a part of a flood's name
  struct Phase {
    const char* name;
    const char* script;
    std::string userBefore, userDuring;
  } phases[] = {
      {"1,000 IPv4 addresses", kFloodV4Script, "198.51.100.7", "198.51.100.8"},
      {"/64s of one IPv6 /48", kFloodV6Script, "2001:db8:1:1::7", "2001:db8:2:1::8"},
  };
  auto made = makeBenchSite(nlohmann::json::object());
  if (!made) return 1;
  auto& site = *made;
  testsupport::TempDir tmp;
  std::printf("load average before: %s; %d s per flood, %d connections\n", testsupport::loadAverage().c_str(),
              seconds, conns);
  std::printf("%-22s %10s %10s %10s %12s %12s %16s %16s\n", "flood", "answered", "refused", "answers/s",
              "RSS before", "RSS after", "captcha before", "captcha during");
  bool ok = true;
  for (const auto& p : phases) {
    if (std::string(p.name).find(only) == std::string::npos) continue;
    // A fresh process per flood: an empty store and limiters.
    if (!site.server.start()) {
      std::fprintf(stderr, "server: %s\n", site.server.log().c_str());
      return 1;
    }
    int port = site.server.port();
    std::string script = (tmp.path() / "flood.lua").string();
    std::ofstream(script) << p.script;
    auto before = fetchUserCaptcha(port, p.userBefore);
    if (!before) {
      std::fprintf(stderr, "no captcha for the user\n");
      return 1;
    }
    long rss0 = testsupport::residentKiB(site.server.pid());
    std::optional<UserCaptcha> during;
    std::thread mid([&] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
      during = fetchUserCaptcha(port, p.userDuring);
    });
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/captcha/new";
    auto r = testsupport::runWrk(url, conns, seconds, script, "");
    mid.join();
    long rss1 = testsupport::residentKiB(site.server.pid());
    bool keptBefore = captchaAccepted(port, *before);
    bool keptDuring = during && captchaAccepted(port, *during);
    ok = ok && keptBefore && keptDuring;
    std::printf("%-22s %10lld %10lld %10.0f %9ld KiB %9ld KiB %16s %16s\n", p.name, r.requests - r.bad, r.bad,
                seconds > 0 ? static_cast<double>(r.requests - r.bad) / seconds : 0, rss0, rss1,
                keptBefore ? "accepted" : "REFUSED", !during ? "no captcha" : keptDuring ? "accepted" : "REFUSED");
    std::fflush(stdout);
    site.server.stop();
  }
  std::printf("load average after: %s\n", testsupport::loadAverage().c_str());
  return ok ? 0 : 1;
}
