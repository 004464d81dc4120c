// Page rendering from the real templates and packs: pages per second on one thread and on all
// cores, against a baseline measured in the same run (the same page's bytes as pure template text,
// which the engine only scans for context), so the cost of data, functions and escaping shows.
//
// Usage: bench_render [seconds-per-case=2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/i18n.h"
#include "core/render.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body in a loop on each thread and returns the calls per second of all threads together.
// body is shared by reference and called concurrently, so it must not change shared state
// unguarded.
template <typename F>
double perSecond(double seconds, int threads, F&& body) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      // Counted locally and added once at the end, so the threads don't contend for done while
      // they are measured.
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        body();
        ++n;
      }
      done += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, as calls under way when stop was set still finish and are counted.
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  return double(done.load()) / el;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string site = std::string(TILVAR_SOURCE_DIR) + "/site";
  testsupport::TempDir cfg;
  cfg.write("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"app":{"name":"Acme Status"},"language":{"default":"en","enable_switch":true}})");
  if (!core::LoadConfig((cfg.path() / "config.json").string())) return 1;
  core::SetProjectRoot(site);
  core::SetLanguageBaseDir(site);
  // The comma operator makes the exit status 1, whatever fprintf returns.
  if (auto r = core::InitLocales(); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
  if (auto r = core::ReloadTemplates(); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
  // Finds no user for any request, so the page is rendered as for a visitor who isn't signed in.
  core::SetTemplateUserLookup([](const platform::http::Request&) { return std::optional<core::UserInfo>(); });

  auto req = platform::http::Request::make("GET", "/");
  core::ContextWithLocale(req, "en");
  // The data is built anew for each page, so its cost is part of the figure, while req is shared
  // by all threads. A failed or empty page aborts the run, since it would otherwise count as a
  // very quick one.
  auto renderHome = [&] {
    core::RequestBinding bind(&req);
    auto d = core::baseTemplateData(&req, "Acme Status", "home");
    auto out = core::Render("public/home.html", std::move(d));
    if (!out || out->empty()) std::abort();
  };
  std::string page;
  {
    core::RequestBinding bind(&req);
    page = *core::Render("public/home.html", core::baseTemplateData(&req, "Acme Status", "home"));
  }
  platform::view::Set literal;
  if (!literal.parse("p.html", page)) return 1;
  auto renderLiteral = [&] {
    auto out = literal.render("p.html", platform::view::Value());
    if (!out || out->empty()) std::abort();
  };

  int cores = int(std::thread::hardware_concurrency());
  std::printf("page: public/home.html, %zu bytes\n", page.size());
  for (int threads : {1, cores}) {
    double base = perSecond(secs, threads, renderLiteral);
    double full = perSecond(secs, threads, renderHome);
    // us/page is the time of one thread: 8 threads at 16,000 pages/s give 500 us. A ratio of 2.00x
    // means the baseline is twice as fast.
    std::printf("threads=%-3d baseline (literal scan) %9.0f pages/s | full render %8.0f pages/s (%.1f us/page) | ratio %.2fx\n",
                threads, base, full, 1e6 * threads / full, base / full);
  }
  return 0;
}
