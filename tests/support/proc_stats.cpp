/*
 * Takes its readings from /proc, the thread clock and, for the database server, the pid file that
 * the server itself names. Each call reads afresh and keeps nothing, so a benchmark gets CPU use
 * by subtracting two readings.
 */
#include "support/proc_stats.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  // Skipping ") " puts the stream at field 3, the process state, which is why the count below
  // starts at 3.
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  // Fields 14 and 15 are in clock ticks: 150 + 50 ticks at 100 per second make 2.0 seconds.
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

pid_t mariadbPid(platform::db::Database& db) {
  auto r = db.GetAllPrepared("SHOW VARIABLES LIKE 'pid_file'");
  if (!r || r->empty()) return -1;
  std::ifstream in(platform::db::toString(r->front(), "Value"));
  long pid = -1;
  in >> pid;
  // An unreadable pid file leaves pid at 0 or below, and a pid without a /proc entry here is
  // refused too, as with a stale file.
  return pid > 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0 ? static_cast<pid_t>(pid) : -1;
}

}  // namespace testsupport
