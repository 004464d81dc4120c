/*
 * Runs the database layer against a real server: typed values, the query helpers, transactions and
 * the connection pool. Most tests go through db(), the fixture's database, while tests that need
 * other limits, a second connection or a pool they can close open their own from tdb->options().
 * Failures come back as results whose error text may hold a server code, so each test asserts the
 * result before reading its value. Pool behaviour is observed through Stats() and through
 * CONNECTION_ID(), which tells whether two statements shared a connection.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/db/db.h"
#include "platform/db/server_error.h"
#include "support/test_db.h"

using platform::db::Value;

namespace {

class DBPool : public testsupport::DBTest {};

}  // namespace

TEST_F(DBPool, TypedValuesWithAndWithoutArguments) {
  ASSERT_TRUE(db().UpdatePrepared(
      "CREATE TABLE v (i INT, ti TINYINT, ui INT UNSIGNED, bi BIGINT, ub BIGINT UNSIGNED, f FLOAT, d DOUBLE,"
      " dec1 DECIMAL(10,2), s VARCHAR(20), b VARBINARY(10), dt DATETIME, n INT NULL)"));
  // The integers sit at or near the limits of their columns, 1.5 and 2.25 have exact binary forms
  // so they can be compared with ==, and the explicit length of 3 keeps the zero byte inside the
  // binary string.
  ASSERT_TRUE(db().InsertPrepared(
      "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {-5, -1, 4294967295u, int64_t{-9000000000}, uint64_t{18446744073709551615ull}, 1.5, 2.25, "12.34", "héllo",
       std::string("a\0b", 3), "2024-03-05 06:07:08", nullptr}));
  // Shared by both protocols, which must agree on each column but one: the largest BIGINT UNSIGNED
  // arrives as a string from a prepared statement and as a uint64_t from a plain one.
  auto check = [](const platform::db::Row& r, bool prepared) {
    EXPECT_EQ(*r.at("i").get<int64_t>(), -5);
    EXPECT_EQ(*r.at("ti").get<int64_t>(), -1);
    EXPECT_EQ(*r.at("ui").get<int64_t>(), 4294967295);
    EXPECT_EQ(*r.at("bi").get<int64_t>(), -9000000000);
    if (prepared) {
      ASSERT_TRUE(r.at("ub").isString());  // above the signed range
      EXPECT_EQ(*r.at("ub").get<std::string>(), "18446744073709551615");
    } else {
      ASSERT_NE(r.at("ub").get<uint64_t>(), nullptr);
      EXPECT_EQ(*r.at("ub").get<uint64_t>(), 18446744073709551615ull);
    }
    EXPECT_EQ(*r.at("f").get<float>(), 1.5f);
    EXPECT_EQ(*r.at("d").get<double>(), 2.25);
    EXPECT_EQ(*r.at("dec1").get<std::string>(), "12.34");
    EXPECT_EQ(*r.at("s").get<std::string>(), "héllo");
    EXPECT_EQ(*r.at("b").get<std::string>(), std::string("a\0b", 3));
    ASSERT_NE(r.at("dt").get<platform::db::DateTime>(), nullptr);
    EXPECT_EQ(*r.at("dt").get<platform::db::DateTime>(), (platform::db::DateTime{2024, 3, 5, 6, 7, 8}));
    EXPECT_TRUE(r.at("n").isNull());
  };
  auto text = db().GetRowPrepared("SELECT * FROM v");
  // Two levels are tested: the outer one is false when the query failed, the inner one when it
  // returned no row.
  ASSERT_TRUE(text && *text) << (text ? "" : text.error().message);
  check(**text, false);
  auto prep = db().GetRowPrepared("SELECT * FROM v WHERE i = ?", {-5});
  ASSERT_TRUE(prep && *prep) << (prep ? "" : prep.error().message);
  check(**prep, true);
}

TEST_F(DBPool, OperationsAndTheirResults) {
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), n INT)"));

  auto one = db().GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->isInt());
  EXPECT_EQ(*one->get<int64_t>(), 0);
  // Finding nothing is not an error. A single value comes back as NULL here, whereas the row query
  // below gives an empty optional. A caller of GetOnePrepared thus cannot tell a missing row from
  // a stored NULL.
  auto none = db().GetOnePrepared("SELECT name FROM t WHERE id = ?", {1});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->isNull());
  auto noRow = db().GetRowPrepared("SELECT * FROM t WHERE id = ?", {1});
  ASSERT_TRUE(noRow);
  EXPECT_FALSE(noRow->has_value());

  for (int i = 1; i <= 5; ++i) {
    auto id = db().InsertPrepared("INSERT INTO t (name, n) VALUES (?, ?)", {"row" + std::to_string(i), i});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, i);
  }
  // The first column of the first row, whatever its name sorts like.
  auto first = db().GetOnePrepared("SELECT n, name FROM t ORDER BY id DESC");
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::db::toInt64(*first), 5);

  // GetRowPrepared adds LIMIT 1 only when the query has no LIMIT of its own.
  auto limited = db().GetRowPrepared("SELECT id FROM t ORDER BY id DESC limit 5");
  ASSERT_TRUE(limited && *limited);
  EXPECT_EQ(platform::db::toInt64(**limited, "id"), 5);
  auto all = db().GetAllPrepared("SELECT id FROM t WHERE n > ? ORDER BY id", {2});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(platform::db::toInt64((*all)[0], "id"), 3);
  auto empty = db().GetAllPrepared("SELECT id FROM t WHERE n > ?", {99});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Changed rows, not matched rows.
  auto same = db().UpdatePrepared("UPDATE t SET n = ? WHERE id = ?", {1, 1});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 0);
  auto changed = db().UpdatePrepared("UPDATE t SET n = n + 10 WHERE id <= ?", {2});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  auto gone = db().DeletePrepared("DELETE FROM t WHERE id = ?", {5});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);

  auto bad = db().GetAllPrepared("SELECT * FROM nope");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("1146"), std::string::npos) << bad.error().message;
  // The server answered, so this is a server error and not a connection error, a difference that
  // matters to code deciding whether to reconnect.
  EXPECT_TRUE(platform::db::isServerError(bad.error(), platform::db::kErrNoSuchTable)) << bad.error().message;
  EXPECT_FALSE(platform::db::isConnectionError(bad.error()));
  auto wrongArgs = db().GetAllPrepared("SELECT * FROM t WHERE id = ?", {1, 2});
  // The count is checked on the client's side, so the message is the library's own and has no
  // server code.
  ASSERT_FALSE(wrongArgs);
  EXPECT_EQ(wrongArgs.error().message, "sql: expected 1 arguments, got 2");
  EXPECT_EQ(platform::db::serverErrorCode(wrongArgs.error()), std::nullopt);
}

// A code is read whole: 1205 is not 12050, and text of our own carries none.
TEST(ServerError, CodesAreReadWhole) {
  // A code is recognised only when digits follow "Error " directly and the state in parentheses
  // comes after them, so a bare "Error 1205" has none.
  struct Case {
    const char* text;
    std::optional<unsigned> code;
  } cases[] = {
      {"Error 1205 (HY000): Lock wait timeout exceeded", 1205},
      {"Error 12050 (HY000): x", 12050},
      {"Error 1205", std::nullopt},
      {"Error x1205 (HY000): x", std::nullopt},
      {"mysql: out of memory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::db::serverErrorCode(platform::Error(c.text)), c.code) << c.text;
  EXPECT_FALSE(platform::db::isServerError(platform::Error("Error 12050 (HY000): x"), 1205));
  EXPECT_TRUE(platform::db::isConnectionError(platform::Error("Error 2013 (HY000): Lost connection to server")));
}

TEST_F(DBPool, ArgumentsAreBoundNotSpliced) {
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE t (s VARCHAR(64))"));
  // Spliced into the SQL, the quote and parenthesis would end the value early and the closing
  // backslash would escape the quote after it. As a bound argument it has to come back unchanged.
  const std::string tricky = "x'); DROP TABLE t; -- \\";
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO t (s) VALUES (?)", {tricky}));
  auto got = db().GetOnePrepared("SELECT s FROM t WHERE s = ?", {tricky});
  ASSERT_TRUE(got);
  EXPECT_EQ(platform::db::toString(*got), tricky);
}

// Three transactions insert 1, 2 and 3 and end by commit, by rollback and by going out of scope.
// Only row 1 may remain.
TEST_F(DBPool, Transactions) {
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  auto pool = db().GetDB();
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {1}));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());  // already finished
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {2}));
    // The transaction sees its own uncommitted row: 1 from the first block plus 2 makes a count of
    // two.
    auto inside = tx->Query("SELECT COUNT(*) AS c FROM t");
    ASSERT_TRUE(inside);
    EXPECT_EQ(platform::db::toInt64((*inside)[0], "c"), 2);
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {3}));
    // dropped without Commit: rolled back
  }
  auto ids = db().GetAllPrepared("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(platform::db::toInt64((*ids)[0], "id"), 1);
}

TEST_F(DBPool, OpenConnectionsStayWithinTheLimit) {
  auto opts = tdb->options();
  opts.maxOpen = 3;
  opts.maxIdle = 2;
  auto pool = platform::db::Pool::Open(opts);
  ASSERT_TRUE(pool);
  std::atomic<int> failures{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  // Eight threads run 40 queries over at most three connections, so some of them have to wait. The
  // short sleep makes the queries overlap.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (!(*pool)->Query("SELECT SLEEP(0.01)")) ++failures;
        int open = (*pool)->Stats().open;
        int p = peak.load();
        // Raises the peak without a lock. When another thread got in first, the failed exchange
        // loads the newer value into p and the loop compares again, so the peak never goes down.
        while (open > p && !peak.compare_exchange_weak(p, open)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 3);
  EXPECT_LE((*pool)->Stats().idle, 2);
  // The bound is one above maxOpen, which leaves room for a connection closed over the idle limit
  // of two and opened again.
  EXPECT_LE((*pool)->Stats().opened, 4);  // reused, not reopened per query
}

// A connection handed back while someone waits goes to the waiter, even past the idle limit.
TEST_F(DBPool, ReleasedConnectionGoesToAWaiterPastTheIdleLimit) {
  auto opts = tdb->options();
  opts.maxOpen = 1;
  // With no idle connections allowed, a released one would be closed unless somebody is waiting
  // for it.
  opts.maxIdle = 0;
  auto pool = platform::db::Pool::Open(opts);
  ASSERT_TRUE(pool);
  // The optional lets the test give the session back at a chosen moment with reset(), not at the
  // end of a scope.
  std::optional<platform::db::Session> held;
  {
    auto s = (*pool)->Acquire();
    ASSERT_TRUE(s);
    held.emplace(std::move(*s));
  }
  auto heldID = held->Query("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(heldID);
  int64_t waiterID = 0;
  std::thread waiter([&] {
    auto r = (*pool)->Query("SELECT CONNECTION_ID() AS id");
    if (r && !r->empty()) waiterID = platform::db::toInt64((*r)[0], "id");
  });
  // The release must not happen before the other thread is queued. Otherwise the connection would
  // be closed, the thread would open its own, and both the id and the opened count would differ.
  EXPECT_TRUE((*pool)->AwaitWaiters(1, std::chrono::seconds(30)));
  EXPECT_EQ((*pool)->Stats().waiting, 1);
  held.reset();
  // waiterID is a plain integer written by the other thread; joining first makes it fit to read
  // here.
  waiter.join();
  EXPECT_EQ(waiterID, platform::db::toInt64((*heldID)[0], "id"));
  EXPECT_EQ((*pool)->Stats().opened, 1);
  EXPECT_EQ((*pool)->Stats().idle, 0);  // back under the limit once nobody waits
}

TEST_F(DBPool, KilledConnectionIsReplacedUnseen) {
  auto pool = db().GetDB();
  auto id = db().GetOnePrepared("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  // The kill comes from a separate pool, so the connection that sends it is never the one being
  // killed.
  auto killer = platform::db::Pool::Open(tdb->options());
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->Exec("KILL CONNECTION " + std::to_string(platform::db::toInt64(*id))));
  // Both protocols, reads and writes: the dead idle connection must not surface as an error.
  auto again = db().GetOnePrepared("SELECT CONNECTION_ID()");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(platform::db::toInt64(*again), platform::db::toInt64(*id));
  // Kills the replacement as well, so that the write below also starts on a dead idle connection.
  // Two kills account for the replaced count of at least 2.
  ASSERT_TRUE((*killer)->Exec("KILL CONNECTION " + std::to_string(platform::db::toInt64(*again))));
  auto write = db().UpdatePrepared("CREATE TABLE after_kill (id INT)");
  EXPECT_TRUE(write) << write.error().message;
  EXPECT_GE(pool->Stats().replaced, 2);
}

// Connections are not handed to child processes.
TEST_F(DBPool, ConnectionSocketsAreCloseOnExec) {
  // The session must stay alive through the scan, so that a connected socket is there to be found.
  auto s = db().GetDB()->Acquire();  // holds one open connection
  ASSERT_TRUE(s);
  const int serverPort = std::stoi(tdb->options().port);
  // The socket whose remote port is the server's, found through /proc.
  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    int fd = std::stoi(e.path().filename().string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getpeername fails for sockets that are not connected, and other address families are
    // skipped, so only IPv4 connections reach the port check.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    // The port is stored in network byte order and has to be converted before the comparison.
    if (ntohs(in->sin_port) != serverPort) continue;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    ++checked;
  }
  // Without this check the test would pass with nothing examined if no socket matched.
  EXPECT_GT(checked, 0);
}

TEST_F(DBPool, LocalInfileIsRefused) {
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE t (s TEXT)"));
  // The LOCAL form makes the server ask the client to send a file of its own. The client has to
  // refuse, and the count below shows that no row got in.
  auto r = db().UpdatePrepared("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("local infile"), std::string::npos) << r.error().message;
  auto n = db().GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(platform::db::toInt64(*n), 0);
}

TEST_F(DBPool, LocalhostMeansTCP) {
  auto opts = tdb->options();
  // MySQL client libraries usually take this name to mean a Unix socket, so the query can only
  // succeed if the name is turned into a TCP connection.
  opts.host = "localhost";  // no Unix socket of this server exists at the default path
  auto d = platform::db::openDatabase(opts);
  ASSERT_TRUE(d) << d.error().message;
  auto one = (*d)->GetOnePrepared("SELECT 1");
  ASSERT_TRUE(one);
  EXPECT_EQ(platform::db::toInt64(*one), 1);
}

TEST_F(DBPool, SessionUsesTheConfiguredCharsetAndCollation) {
  auto opts = tdb->options();
  opts.charset = "utf8mb4";
  opts.collation = "utf8mb4_general_ci";
  auto d = platform::db::openDatabase(opts);
  ASSERT_TRUE(d) << d.error().message;
  auto row = (*d)->GetRowPrepared("SELECT @@character_set_client AS cs, @@collation_connection AS co");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(platform::db::toString(**row, "cs"), "utf8mb4");
  EXPECT_EQ(platform::db::toString(**row, "co"), "utf8mb4_general_ci");
  opts.collation = "latin1_swedish_ci";  // does not belong to utf8mb4
  // A collation that does not fit the charset is reported on opening, not at the first query.
  EXPECT_FALSE(platform::db::openDatabase(opts));
}

TEST_F(DBPool, ClosedPoolRefusesWork) {
  // A pool of its own is used because closing the shared one would affect the fixture's database.
  // The ping proves that it worked before Close.
  auto pool = platform::db::Pool::Open(tdb->options());
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->Ping());
  (*pool)->Close();
  EXPECT_FALSE((*pool)->Query("SELECT 1"));
}

// Writing to a socket the peer has closed raises SIGPIPE, which by default ends the process. The
// statement is tried three times because the first write after a close can still succeed locally,
// and only later ones hit the broken connection.
TEST_F(DBPool, WritingToAConnectionTheServerDroppedIsAnErrorNotASignal) {
  auto pool = db().GetDB();
  auto s = pool->Acquire();
  ASSERT_TRUE(s);
  auto id = s->Query("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(id);
  auto killer = platform::db::Pool::Open(tdb->options());
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->Exec("KILL CONNECTION " + std::to_string(platform::db::toInt64((*id)[0], "id"))));
  // A held connection is not checked before use: the statements fail, the process lives on.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->Exec("DO 1"));
  // The right side runs first, so the new session is acquired while the broken one is still held.
  // The pool therefore needs room for two connections here.
  s = std::move(*pool->Acquire());  // the broken one goes, a fresh one comes
  EXPECT_TRUE(s->Exec("DO 1"));
}
