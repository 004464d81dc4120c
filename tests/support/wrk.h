#pragma once
// Load from a second process: the benchmarks drive HTTP servers with wrk.
#include <string>

namespace testsupport {

// Requests per second wrk reaches against url, or -1 when wrk is missing or prints nothing.
double wrkCapacity(const std::string& url, int connections, int seconds);

struct WrkResult {
  double rps = 0;
  double p50ms = 0, p99ms = 0;
  long long requests = 0;
  long long bad = 0;  // non-2xx/3xx answers and socket errors
};

// One keep-alive wrk run with latency figures; script is a Lua file ("" for none) and header one
// extra request header ("" for none).
WrkResult runWrk(const std::string& url, int conns, int seconds, const std::string& script,
                 const std::string& header);

}  // namespace testsupport
