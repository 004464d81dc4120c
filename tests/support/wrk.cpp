#include "support/wrk.h"

#include <cstdio>
#include <cstdlib>

namespace testsupport {

double wrkCapacity(const std::string& url, int connections, int seconds) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) return -1;
  std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s " + url +
                    " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  char line[512];
  double rps = -1;
  while (fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
  }
  pclose(f);
  return rps;
}

}  // namespace testsupport
