// Start-up: the project root, the mode, and serving in installed or install mode.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include "admin/hooks.h"
#include "admin/routes.h"
#include "admin/site_embed.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/database.h"
#include "core/edition.h"
#include "core/file_routes.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/middleware.h"
#include "core/migrations.h"
#include "core/official_brand.h"
#include "core/page_data.h"
#include "core/runtime_config.h"
#include "core/render.h"
#include "core/routes.h"
#include "core/startup.h"
#include "hub/routes.h"
#include "install/install_mode.h"
#include "install/routes.h"
#include "ipgeo/geo_lookup.h"
#include "ipgeo/routes.h"
#include "monitor/check_log_indexes.h"
#include "monitor/template_funcs.h"
#include "monitor/worker.h"
#include "notify/dingtalk_aggregate.h"
#include "platform/env/test_switches.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"
#include "user/captcha.h"
#include "user/routes.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using platform::http::Handler;
using platform::http::Router;

[[noreturn]] void fatal(const std::string& msg) {
  platform::log::write(msg);
  platform::log::flush();
  std::_Exit(1);
}

// Go's os error texts start in lower case ("no such file or directory").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] + 32);
  return s;
}

// Many keep-alive clients need many descriptors; use everything the hard limit allows.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// SIGTERM/SIGINT: the handler only writes to a pipe; a watcher thread does the shutdown
// (stop the worker and the key build, send DingTalk alerts still gathered, flush the log). A
// handler, not a blocked mask, so processes started from here (the post-install restart) get
// default signals.
int shutdownPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(shutdownPipe[1], &b, 1);
}

void watchShutdown() {
  unsigned char b = 0;
  while (::read(shutdownPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  // A failing step must not keep the process from ending.
  platform::thread::callLogged("[shutdown] worker", [] { monitor::StopWorker(std::chrono::seconds(10)); });
  // Between statements or in its pause the key build ends at once, and an ALTER waiting for its
  // table within its bound; a key build under way is left to the database, which finishes it
  // without us. A signal before the server listens keeps the build from starting at all.
  platform::thread::callLogged("[shutdown] check log keys",
                               [] { monitor::StopCheckLogIndexBuild(std::chrono::seconds(1)); });
  platform::thread::callLogged("[shutdown] dingtalk", [] {
    notify::FlushPendingDingTalkAlerts(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });
  platform::thread::callLogged("[shutdown] log", [] { platform::log::flush(); });
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips LeakSanitizer's check at exit: run it here, so a server stopped by a test is
  // checked like every other process of the suite (the report goes to the same log_path).
  __lsan_do_recoverable_leak_check();
#endif
  ::_exit(0);
}

void installShutdownHandler() {
  if (::pipe2(shutdownPipe, O_CLOEXEC) != 0) return;
  // Without its watcher a handler would swallow the signal: keep the default action then.
  auto watcher = platform::thread::tryStart(watchShutdown);
  if (!watcher) {
    platform::log::printf("warn: shutdown watcher: {}", "could not start a background thread");
    return;
  }
  watcher->detach();
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

core::FileRouteHooks fileRouteHooks() {
  core::FileRouteHooks h;
  h.serveLanguagePackAsset = [](platform::http::Request& r, platform::http::ResponseWriter& w) {
    core::ServeLanguagePackAsset(w, r);
  };
  h.siteURL = [] { return core::SiteURL(); };
  admin::fillFileRouteHooks(h);
  return h;
}

// Serves until an error; the error ends the process. afterListen runs once the socket listens.
[[noreturn]] void serve(const std::string& addr, Handler h, const Router& routes, const core::Config* cfg,
                        const std::function<void()>& afterListen = {}) {
  platform::http::ServerOptions opts;
  opts.address = addr;
  opts.listenFd = core::inheritedListenFd();
  if (cfg && cfg->server.max_connections > 0) opts.maxConnections = std::size_t(cfg->server.max_connections);
  if (cfg && cfg->server.max_connections_per_ip > 0)
    opts.maxConnectionsPerAddress = std::size_t(cfg->server.max_connections_per_ip);
  opts.bodyLimit = [&routes](std::string_view m, std::string_view p) { return routes.bodyLimit(m, p); };
  opts.errorHeaders = core::securityHeaderSet();
  platform::http::Server server(std::move(h), std::move(opts));
  if (auto l = server.listen(); !l) fatal(l.error().what());
  if (afterListen) afterListen();
  auto r = server.serve();
  if (!r) fatal(r.error().what());
  // Serving only ends with an error; a clean return would mean stop() was called.
  (void)core::CloseDB();
  platform::log::flush();
  std::_Exit(0);
}

[[noreturn]] void runInstalled(const std::string& configPath, const std::string& root) {
  auto cfg = core::LoadConfig(configPath);
  if (!cfg) fatal(fmt::format("加载配置失败 {}: {}", configPath, cfg.error().what()));
  core::SetOfficialBrand(core::GetProductCode(), core::GetBrandURL());
  core::InitRuntimeCache(root);
  if (auto r = admin::LoadSiteEmbedCache(); !r)
    platform::log::printf("warn: load site embed cache: {}", r.error().what());
  if (auto r = core::InitLocales(); !r) fatal(fmt::format("加载语言包失败: {}", r.error().what()));
  if (auto r = core::InitDB(&*cfg); !r) fatal(fmt::format("数据库初始化失败: {}", r.error().what()));
  if (auto r = ipgeo::InitIPGeo("", cfg->ipgeo.v4_xdb_path, cfg->ipgeo.v6_xdb_path); !r)
    platform::log::printf("warn: ip2region 未加载（登录 IP 地点解析不可用）: {}", r.error().what());
  if (auto r = core::EnsureSchemaMigrationsReady(); !r)
    platform::log::printf("warn: schema migrations ready: {}", r.error().what());
  monitor::MigrateCheckLogTablesOnStart();
  monitor::RegisterTemplateFuncs();
  core::PageHooks pageHooks;
  admin::fillPageHooks(pageHooks);
  core::SetPageHooks(std::move(pageHooks));
  core::loadTemplatesOrExit();
  monitor::Start(*cfg);
  core::ClearNeedRestart();

  static Router routes;
  core::RegisterRoutes(routes);
  // Each feature module adds its own routes.
  user::registerRoutes(routes);
  admin::registerRoutes(routes);
  hub::registerRoutes(routes);
  ipgeo::registerRoutes(routes);
  install::registerAdminProductAgreementRoute(routes);
  install::registerInstallRoutes(routes);
  core::registerStaticRoutes(routes, root, fileRouteHooks());
  Handler chain = platform::http::chain(routes.handler(), {core::SecurityHeaders, core::installCheckMiddleware,
                                                           core::NotFoundMiddleware, core::LocaleMiddleware});

  std::string addr = core::listenAddr(&*cfg);
  platform::log::printf("Tilvar {} ({}) 监听 http://{}", core::kBuildVersion, core::kEditionName, addr);
  // Keys older month tables lack are built meanwhile: a large month must not keep the site down.
  serve(addr, std::move(chain), routes, &*cfg, monitor::StartCheckLogIndexBuild);
}

[[noreturn]] void runInstallMode(const std::string& configPath, const std::string& root) {
  platform::log::printf("System is not installed, starting install mode ({})", core::kEditionName);
  auto cfg = core::LoadConfig(configPath);
  std::optional<core::Config> held;
  if (!cfg) {
    platform::log::printf(
        "warn: config not ready ({}); using default listen :8282 — copy config.example.json to config.json before "
        "DB steps",
        cfg.error().what());
  } else {
    held = std::move(*cfg);
  }
  core::SetOfficialBrand(core::GetProductCode(), core::GetBrandURL());

  static Router routes;
  install::registerInstallRoutes(routes);
  routes.handle("/", install::HandleInstallModeRoot);
  core::registerStaticRoutes(routes, root, fileRouteHooks());
  Handler chain = platform::http::chain(routes.handler(), {core::SecurityHeaders, core::installCheckMiddleware});

  std::string addr = core::listenAddr(held ? &*held : nullptr);
  platform::log::printf("Tilvar {} ({}) install mode → http://{}/install", core::kBuildVersion, core::kEditionName,
                        addr);
  serve(addr, std::move(chain), routes, held ? &*held : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TILVAR_TEST_SWITCHES
  // A test build obeys TILVAR_TEST_CA_FILE, TILVAR_TEST_RESOLVE (HTTP client),
  // TILVAR_TEST_RETRY_PAUSE_MS, TILVAR_TEST_HUB_TIMEOUT_MS (hub) and TILVAR_PROBE_ALLOW_LOOPBACK
  // (probes), each read where it is used.
  platform::env::EnableTestSwitches();
#endif
  std::signal(SIGPIPE, SIG_IGN);
  installShutdownHandler();
  raiseFileLimit();
  // The captcha store is swept in both modes.
  user::StartCaptchaPurge();
#ifdef TILVAR_HUB_BASE_OVERRIDE
  core::setHubBaseOverride(TILVAR_HUB_BASE_OVERRIDE);
#endif

  std::string configPath = argc > 1 ? argv[1] : "config.json";
  std::string root;
  if (auto r = core::resolveProjectRoot(configPath); !r) {
    platform::log::printf("warn: project root: {}", r.error().what());
  } else {
    root = *r;
    // The path must keep naming the same file once the working directory changes.
    if (!configPath.starts_with("/")) {
      auto slash = configPath.rfind('/');
      configPath = root + "/" + (slash == std::string::npos ? configPath : configPath.substr(slash + 1));
    }
    core::SetProjectRoot(root);
    if (::chdir(root.c_str()) != 0) platform::log::printf("warn: chdir: chdir {}: {}", root, errnoText(errno));
  }
  if (!root.empty()) core::SetLanguageBaseDir(root);
  core::SetConfigFilePath(configPath);

  bool installed = core::IsInstalled() || core::EnsureInstallLockForExisting(configPath);
  if (installed) runInstalled(configPath, root);
  runInstallMode(configPath, root);
}
