// Requests per second of our HTTP server measured with wrk (keep-alive), against the
// ceiling of a bare Boost.Beast server on the same number of io threads in the same run:
// a bare handler and a trivial route of the install-mode chain on 1 and on 4 io threads,
// the bare handler while 2,000 idle keep-alive connections stay open, and the memory
// held by 800 connections that each sent 60 KB of an unfinished head.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file_routes.h"
#include "core/middleware.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "raw_beast.h"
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

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Running {
  Router router;
  std::unique_ptr<Server> server;
  int start(Handler h, int ioThreads, bool capPerAddress = false) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.ioThreads = ioThreads;
    // wrk and the idle connections all come from 127.0.0.1.
    if (!capPerAddress) o.maxConnectionsPerAddress = 0;
    server = std::make_unique<Server>(std::move(h), std::move(o));
    if (auto r = server->start(); !r) {
      std::fprintf(stderr, "start: %s\n", r.error().what().c_str());
      std::exit(1);
    }
    return server->port();
  }
};

void bare(Request&, ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain");
  w.write("ok");
}

void row(const char* name, double rps, double ceiling) {
  std::printf("%-52s %12.0f %8.2f\n", name, rps, ceiling > 0 ? rps / ceiling : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  testsupport::raiseFileLimit();

  std::printf("%-52s %12s %8s\n", "phase", "req/s", "of raw");
  for (int io : {1, 4}) {
    double ceiling = 0;
    {
      bench::RawBeastServer raw(io);
      ceiling = wrk(raw.port(), "/", seconds, conns);
    }
    Running plain;
    double ours = wrk(plain.start(bare, io), "/", seconds, conns);
    Running chain;
    core::registerStaticRoutes(chain.router, "/nonexistent");
    chain.router.handle("/", bare);
    int chainPort =
        chain.start(platform::http::chain(chain.router.handler(), {core::SecurityHeaders, core::installCheckMiddleware}),
                    io);
    double robots = wrk(chainPort, "/robots.txt", seconds, conns);
    std::string label = "raw Beast, " + std::to_string(io) + " io thread(s) (ceiling)";
    row(label.c_str(), ceiling, ceiling);
    label = "ours, bare handler, " + std::to_string(io) + " io thread(s)";
    row(label.c_str(), ours, ceiling);
    label = "ours, install chain GET /robots.txt, " + std::to_string(io) + " io";
    row(label.c_str(), robots, ceiling);
    if (io == 4) {
      std::vector<testsupport::HttpConnection> idle;
      idle.reserve(2000);
      int port = plain.server->port();
      for (int i = 0; i < 2000; ++i) {
        idle.emplace_back(port);
        if (i % 2 == 0) idle.back().request("GET", "/");
      }
      double withIdle = wrk(port, "/", seconds, conns);
      row("ours, bare handler, 4 io, 2000 idle keep-alive open", withIdle, ceiling);
    }
  }

  // Memory: 800 connections (200 from each of four loopback addresses, under the default
  // per-address cap) that each sent 60 KB of a head and then stopped.
  Running held;
  int port = held.start(bare, 4, true);
  long before = rssKB();
  std::vector<testsupport::HttpConnection> partial;
  partial.reserve(800);
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(60 * 1024, 'p');
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 800; ++i) {
    partial.emplace_back(port, sources[i % 4]);
    partial.back().send(head);
  }
  // Lets the io threads read what the kernel still holds.
  for (int i = 0; i < 8; ++i) testsupport::httpRequest(port, "GET", "/");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = rssKB();
  std::printf("800 connections with 60 KB of unfinished head: RSS %.1f MB -> %.1f MB (+%.1f MB, this process)\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0);
  return 0;
}
