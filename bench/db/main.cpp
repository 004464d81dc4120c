// Queries per second through the pool (prepared with arguments, text without), printed next to
// raw Connector/C text queries on one held connection measured in the same run.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/db.h"
#include "support/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each thread calls makeWorker once, inside itself, so whatever the worker holds, such as a
// connection, belongs to one thread. The step it returns is repeated until the deadline. A step
// that returns false ends the whole process, so a phase with a failed query never yields a rate.
template <typename F>
double perSecond(int threads, double seconds, F&& makeWorker) {
  std::atomic<long> done{0};
  // The deadline is set before the threads start, so the time makeWorker takes counts as part of
  // the phase.
  auto stopAt = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&, i] {
      auto step = makeWorker(i);
      long n = 0;
      while (Clock::now() < stopAt) {
        if (!step()) {
          std::fprintf(stderr, "query failed\n");
          std::exit(1);
        }
        ++n;
      }
      // Each thread adds its total once at the end, which keeps the shared atomic out of the
      // measured loop.
      done += n;
    });
  for (auto& t : ts) t.join();
  // The divisor is the real time up to the last join: if 3 s were asked for and the last step
  // ended at 3.05 s, it is 3.05.
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  auto made = testsupport::TestDatabase::create(true);
  if (!made) {
    std::fprintf(stderr, "no database: %s\n", made.error().message.c_str());
    return 1;
  }
  auto& tdb = **made;
  auto& db = tdb.db();
  // The queries below look for id 42, the prepared one with username user42 as well. A step that
  // finds no row counts as failed, so these rows must exist first.
  for (int i = 1; i <= 100; ++i)
    (void)db.InsertPrepared("INSERT INTO tl_users (username, email, password) VALUES (?, ?, 'h')",
                            {"user" + std::to_string(i), "u" + std::to_string(i) + "@example.com"});
  const char* kText = "SELECT id, username, email, role, login_token, token_expire_at, status FROM tl_users WHERE id = 42";

  double raw = perSecond(threads, seconds, [&](int) {
    const auto& o = tdb.options();
    MYSQL* m = mysql_init(nullptr);
    // For the host name localhost the client library would pick a Unix socket; forcing TCP keeps
    // the transport fixed.
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(),
                            std::stoi(o.port), nullptr, 0)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(m));
      std::exit(1);
    }
    // The connection lives as long as the worker's lambda; one leak per thread is fine here.
    return [m, kText] {
      if (mysql_query(m, kText) != 0) return false;
      MYSQL_RES* r = mysql_store_result(m);
      bool ok = r && mysql_fetch_row(r);
      mysql_free_result(r);
      return ok;
    };
  });
  double text = perSecond(threads, seconds, [&](int) {
    return [&] {
      auto r = db.GetRowPrepared(kText);
      // The first test catches a query error, the second a query that found no row.
      return r && *r;
    };
  });
  double prepared = perSecond(threads, seconds, [&](int) {
    return [&] {
      auto r = db.GetRowPrepared(
          "SELECT id, username, email, role, login_token, token_expire_at, status FROM tl_users WHERE id = ? AND "
          "username = ?",
          {42, "user42"});
      return r && *r;
    };
  });
  auto st = db.GetDB()->Stats();
  std::fprintf(stderr, "pool: open %d idle %d opened %lld replaced %lld\n", st.open, st.idle, (long long)st.opened,
               (long long)st.replaced);
  std::printf("threads %d, %.1f s per phase\n", threads, seconds);
  std::printf("raw Connector/C text query, one connection per thread: %10.0f q/s (baseline)\n", raw);
  std::printf("pool, text protocol (no arguments):                    %10.0f q/s  %.2fx\n", text, text / raw);
  std::printf("pool, prepared statement (two arguments):              %10.0f q/s  %.2fx\n", prepared, prepared / raw);
  return 0;
}
