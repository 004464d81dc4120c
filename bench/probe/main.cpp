// Probes per second and CPU per probe against the local test target, printed
// next to the target's own capacity measured in the same run (wrk when it is
// installed, else a plain keep-alive client of ours).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "monitor/probe.h"
#include "support/test_target.h"
#include "support/wrk.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the calling thread, so both readings of a difference must come from the
// same thread: 200,000 us of system time on top of 1 s 300,000 us of user time give 1.5.
double threadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Phase {
  double perSecond = 0;
  double cpuMicrosPerProbe = 0;
  long ok = 0;
  long failed = 0;
};

// Each thread starts its next probe when the last one returns, so the rate depends on probe
// latency as well as CPU. stopAt is checked just between probes: one begun before it runs to its
// end and still counts, which is why elapsed is taken after the joins and not assumed to equal
// seconds.
Phase runProbes(const std::string& url, const std::string& method, int threads, double seconds) {
  std::atomic<long> ok{0}, failed{0};
  std::atomic<double> cpu{0};
  auto stopAt = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      double c0 = threadCPUSeconds();
      while (Clock::now() < stopAt) {
        auto r = monitor::ProbeHTTPWithOptions(method, url, "", 10, false, 200, {});
        (r.Up ? ok : failed)++;
      }
      double used = threadCPUSeconds() - c0;
      double cur = cpu.load();
      // Adds to the atomic double without a lock. A failed exchange puts the current total into
      // cur, so the retry adds used to the fresh value and no thread's share is lost.
      while (!cpu.compare_exchange_weak(cur, cur + used)) {
      }
    });
  }
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Phase p;
  p.ok = ok;
  p.failed = failed;
  long n = ok + failed;
  p.perSecond = n / elapsed;
  // 0.5 CPU seconds over 10,000 probes is 50 us each; with no probe done the division is skipped.
  p.cpuMicrosPerProbe = n > 0 ? cpu.load() / n * 1e6 : 0;
  return p;
}

// Minimal keep-alive GET loop, for machines without wrk.
double ownClientCapacity(int port, int connections, double seconds) {
  std::atomic<long> done{0};
  auto stopAt = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < connections; ++i) {
    ts.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::string req = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      char buf[4096];
      while (Clock::now() < stopAt) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0) break;
        std::string got;
        // TCP may split an answer over several reads, so the bytes gather in got until the blank
        // line and the whole body have come. The next request waits for that, which keeps one
        // request in flight per connection.
        while (got.find("\r\n\r\nok\n") == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          // Leaves both loops at once; the unfinished answer is not counted.
          if (n <= 0) goto out;
          got.append(buf, n);
        }
        ++done;
      }
    out:
      ::close(fd);
    });
  }
  auto start = Clock::now();
  for (auto& t : ts) t.join();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int threads = argc > 2 ? std::atoi(argv[2]) : 20;  // the worker's default concurrency
  monitor::SetProbeAddressAllowanceForTesting(monitor::ProbeAddressAllowance{true, {}});

  testsupport::TestTarget plain;
  testsupport::TestTarget tls({.tls = true});
  monitor::SetProbeTrustedCAForTesting(tls.certificatePEM());

  // The wrk run gets whole seconds, rounded: 2.5 becomes 3.
  double wrk = testsupport::wrkCapacity(plain.url("/ok"), threads, int(seconds + 0.5));
  double own = ownClientCapacity(plain.port(), threads, seconds);
  // Drops what the capacity runs added, so that conns below counts the probes' own connections.
  plain.resetCounters();

  Phase get = runProbes(plain.url("/ok"), "GET", threads, seconds);
  // Read before the HEAD phase, which goes to the same target.
  long conns = plain.connections();
  Phase head = runProbes(plain.url("/ok"), "HEAD", threads, seconds);
  Phase h2 = runProbes(tls.url("/ok"), "GET", threads, seconds);
  long tlsConns = tls.connections();

  std::printf("probe threads: %d, %.1f s per phase\n", threads, seconds);
  if (wrk > 0) std::printf("target capacity (wrk, %d connections):        %10.0f req/s\n", threads, wrk);
  std::printf("target capacity (own client, %d connections): %10.0f req/s\n", threads, own);
  double base = wrk > 0 ? wrk : own;
  auto row = [&](const char* name, const Phase& p, long connections) {
    // Each row is set against the plain HTTP target's capacity, the https one too: 5,000 probes/s
    // at a base of 50,000 print 10.0%.
    std::printf("%-28s %10.0f probes/s  %7.1f us CPU/probe  %5.1f%% of target capacity  (ok %ld, failed %ld, %ld conns)\n",
                name, p.perSecond, p.cpuMicrosPerProbe, 100.0 * p.perSecond / base, p.ok, p.failed, connections);
  };
  row("probe GET http/1.1", get, conns);
  row("probe HEAD http/1.1", head, plain.connections());
  row("probe GET https h2", h2, tlsConns);
  // One failed probe in any phase makes the exit status 1.
  return get.failed + head.failed + h2.failed == 0 ? 0 : 1;
}
