#pragma once
// Load from a second process: the benchmarks measure the local target's own capacity with wrk.
#include <string>

namespace testsupport {

// Requests per second wrk reaches against url, or -1 when wrk is missing or prints nothing.
double wrkCapacity(const std::string& url, int connections, int seconds);

}  // namespace testsupport
