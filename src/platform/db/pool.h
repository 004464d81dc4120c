#pragma once
// A pool of MariaDB Connector/C connections.
//
// Statements with arguments go to the server as prepared statements with bound parameters;
// statements without arguments go as plain text. Affected rows count rows actually changed.
// Connections always use TCP (a host "localhost" does not mean a Unix socket) and refuse
// LOAD DATA LOCAL INFILE. A connection the server closed (restart, wait_timeout, kill) is noticed
// before use and replaced; a failed statement is retried on a fresh connection only when it
// cannot have run (the failure came before execution, or the statement only reads).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/value.h"
#include "platform/result.h"

namespace platform::db {

struct Options {
  std::string host = "127.0.0.1";  // blank means 127.0.0.1
  std::string port = "3306";       // text, as config.json holds it; blank means 3306
  std::string user;
  std::string password;
  std::string database;            // may be blank (no default schema)
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_unicode_ci";  // blank: the character set's default
  int connectTimeoutSec = 5;
  // Comma-separated client authentication plugins the server may ask for; empty: any.
  std::string allowedAuthPlugins;
  int maxOpen = 30;                               // 0 or less: no limit
  int maxIdle = 10;                               // held to maxOpen
  std::chrono::seconds maxLifetime{300};          // 0: no limit
  std::chrono::seconds maxIdleTime{60};           // 0: no limit
};

// Checks charset/collation before they reach SET NAMES ([A-Za-z0-9_]+) and the port.
Result<void> validateOptions(const Options& o);

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

struct PoolStats {
  int open = 0;    // connections open (idle + in use)
  int idle = 0;
  int64_t opened = 0;   // connections opened since the pool was made
  int64_t replaced = 0; // dead connections thrown away
  int waiting = 0;      // callers blocked waiting for a connection
};

class Conn;
class Pool;

// One connection held for a run of statements that share session state (SET, temporary
// tables), without a transaction. Handed back to the pool when destroyed.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});

 private:
  friend class Pool;
  Session(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  void release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// One transaction on one connection. Destroying it without Commit rolls back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  void finish(std::string_view stmt, Result<void>* out);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes the pool; it connects lazily (Ping checks the settings).
  static Result<std::shared_ptr<Pool>> Open(Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<void> Ping();
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // columns, when given, receives the result's column names in their order.
  Result<Rows> Query(std::string_view sql, const Args& args = {}, std::vector<std::string>* columns = nullptr);
  Result<Tx> Begin();
  Result<Session> Acquire();

  // Closes idle connections and refuses new work; connections in use close when handed back.
  void Close();
  PoolStats Stats() const;
  // Blocks until at least n callers wait for a connection, or the timeout passes; whether they
  // do. For a test that must act once callers queue rather than guess when they have.
  bool AwaitWaiters(int n, std::chrono::milliseconds timeout);
  const Options& options() const { return opts_; }

 private:
  friend class Tx;
  friend class Session;
  explicit Pool(Options opts);
  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> c);
  template <typename F>
  auto withRetry(std::string_view sql, bool hasArgs, F&& f) -> decltype(f(std::declval<Conn&>()));

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable waitersCv_;  // told each time a caller starts waiting
  std::deque<std::unique_ptr<Conn>> idle_;
  int numOpen_ = 0;
  int waiters_ = 0;  // callers blocked in acquire for a connection
  bool closed_ = false;
  int64_t opened_ = 0;
  int64_t replaced_ = 0;
};

}  // namespace platform::db
