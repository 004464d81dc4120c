#pragma once
// Readings of this machine for the benchmarks' reports: another process's CPU time and resident
// memory, the calling thread's CPU time, the load average, and the pid of the local MariaDB server.
#include <sys/types.h>

#include <string>

#include "platform/db/db.h"

namespace testsupport {

// utime + stime of a process in seconds (0 when it cannot be read).
double cpuSecondsOf(pid_t pid);
// VmRSS of a process in KiB (-1 when it cannot be read).
long residentKiB(pid_t pid);
// CPU time of the calling thread in seconds.
double threadCpuSeconds();
// "0.52 0.61 0.70": the 1, 5 and 15 minute load averages.
std::string loadAverage();
// The local MariaDB server's pid (from its pid file), or -1.
pid_t mariadbPid(platform::db::Database& db);

}  // namespace testsupport
