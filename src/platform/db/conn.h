#pragma once
// One Connector/C connection (internal to the pool).
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/pool.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace platform::db {

struct RunOutput {
  Rows rows;
  std::vector<std::string> columns;
  bool hasResultSet = false;
  ExecResult exec;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<Conn>> connect(const Options& o);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Text protocol without arguments, a prepared statement with them.
  Result<RunOutput> run(std::string_view sql, const Args& args);
  Result<void> ping();

  // False when the server has closed the socket (or sent something unasked, such as the
  // notice of a killed connection): the connection must not be used.
  bool alive() const;
  // The last failure was about the connection itself; the connection is no longer usable.
  bool broken() const { return broken_; }
  // The last failure happened before the statement could reach execution.
  bool failedBeforeExecution() const { return beforeExec_; }

  // Statements stay prepared on the connection for reuse, most recently used first: a repeated
  // statement then costs one round trip instead of a prepare, an execute and a close. A statement
  // is taken out while it runs and handed back only when it ran without error.
  MYSQL_STMT* takeCachedStmt(std::string_view sql);
  void keepStmt(std::string_view sql, MYSQL_STMT* s);

  Clock::time_point created;
  Clock::time_point lastUsed;

 private:
  explicit Conn(MYSQL* m) : m_(m) {}
  Result<RunOutput> runText(std::string_view sql);
  Result<RunOutput> runPrepared(std::string_view sql, const Args& args);
  // Closes a kept statement whose result no longer fits it and runs sql with a fresh one.
  Result<RunOutput> retryFresh(void* guard, std::string_view sql, const Args& args);
  std::unexpected<Error> failWith(unsigned code, const char* sqlstate, const char* msg, bool beforeExec);

  std::list<std::pair<std::string, MYSQL_STMT*>> stmts_;

  MYSQL* m_;
  bool broken_ = false;
  bool beforeExec_ = false;
};

}  // namespace platform::db
