// Requests per second of our HTTP server measured with wrk (keep-alive), for a bare
// handler (the baseline), the install-mode middleware chain with its route table, and
// the bare handler while 2,000 idle keep-alive connections stay open.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/file_routes.h"
#include "core/middleware.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "support/http_client.h"

namespace {

using namespace platform::http;

double wrk(int port, const std::string& path, int seconds, int conns) {
  std::string cmd = "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) + "s http://127.0.0.1:" +
                    std::to_string(port) + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rps = 0;
  while (fgets(line, sizeof line, p)) {
    std::string l = line;
    if (l.rfind("Requests/sec:", 0) == 0) rps = std::atof(l.c_str() + 13);
  }
  pclose(p);
  return rps;
}

struct Running {
  Router router;
  std::unique_ptr<Server> server;
  int start(Handler h) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.maxConnectionsPerAddress = 0;  // wrk and the idle connections all come from 127.0.0.1
    server = std::make_unique<Server>(std::move(h), std::move(o));
    if (auto r = server->start(); !r) {
      std::fprintf(stderr, "start: %s\n", r.error().what().c_str());
      std::exit(1);
    }
    return server->port();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  testsupport::raiseFileLimit();

  Running bare;
  int barePort = bare.start([](Request&, ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain");
    w.write("ok");
  });
  double base = wrk(barePort, "/", seconds, conns);

  Running chain;
  core::registerStaticRoutes(chain.router, "/nonexistent");
  chain.router.handle("/", [](Request&, ResponseWriter& w) { w.write("ok"); });
  int chainPort = chain.start(
      platform::http::chain(chain.router.handler(), {core::SecurityHeaders, core::installCheckMiddleware}));
  double robots = wrk(chainPort, "/robots.txt", seconds, conns);

  std::vector<testsupport::HttpConnection> idle;
  idle.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(barePort);
    if (i % 2 == 0) idle.back().request("GET", "/");
  }
  double withIdle = wrk(barePort, "/", seconds, conns);

  std::printf("%-44s %12s %8s\n", "phase", "req/s", "ratio");
  std::printf("%-44s %12.0f %8.2f\n", "bare handler (baseline)", base, 1.0);
  std::printf("%-44s %12.0f %8.2f\n", "install chain, GET /robots.txt", robots, base > 0 ? robots / base : 0);
  std::printf("%-44s %12.0f %8.2f\n", "bare handler, 2000 idle keep-alive open", withIdle,
              base > 0 ? withIdle / base : 0);
  return 0;
}
