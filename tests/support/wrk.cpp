/*
 * Runs the external wrk load generator through a shell and reads its figures back from the text it
 * prints. Both entry points build a command line, open it with popen and scan the output line by
 * line; figures whose lines do not appear keep their starting values.
 */
#include "support/wrk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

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

namespace {

// The two-letter units are tested first because "us" and "ms" also end in "s". "850us" gives 0.85,
// "1.5s" gives 1500; atof stops at the unit by itself.
double toMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

}  // namespace

WrkResult runWrk(const std::string& url, int conns, int seconds, const std::string& script,
                 const std::string& header) {
  // wrk refuses to run with fewer connections than threads, hence the cap: 2 connections get 2
  // threads, 100 get 4 and 400 get 8.
  int threads = std::min(conns, conns >= 400 ? 8 : 4);
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s";
  if (!script.empty()) cmd += " -s " + script;
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " " + url + " 2>&1";
  WrkResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string a, b;
    in >> a >> b;
    if (a == "Requests/sec:") r.rps = std::atof(b.c_str());
    else if (a == "50%") r.p50ms = toMs(b);
    else if (a == "99%") r.p99ms = toMs(b);
    else if (a == "Non-2xx") {
      // "Non-2xx or 3xx responses: N"
      std::string w, last;
      while (in >> w) last = w;
      r.bad += std::atoll(last.c_str());
    } else if (a == "Socket") {
      // Socket errors: connect N, read N, write N, timeout N
      std::string rest;
      std::getline(in, rest);
      for (const char* k : {"connect ", "read ", "write ", "timeout "}) {
        auto pos = rest.find(k);
        if (pos != std::string::npos) r.bad += std::atoll(rest.c_str() + pos + std::strlen(k));
      }
    } else if (b == "requests") {
      // The summary line starts with the total, as in "1234 requests in ...", so the count is the
      // first word and not the second.
      r.requests = std::atoll(a.c_str());
    }
  }
  pclose(p);
  return r;
}

}  // namespace testsupport
