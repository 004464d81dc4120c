/*
 * Shares a set of connections among callers. acquire hands out an idle connection or opens one,
 * and release takes it back or closes it; mu_ guards the idle list and the counters, and cv_ wakes
 * a caller when a connection or a slot comes free. One-off statements run through withRetry, while
 * Session and Tx hold one connection for their whole life and repeat nothing. Both also hold the
 * pool, which therefore outlives them.
 */
#include "platform/db/pool.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/db/conn.h"

namespace platform::db {

namespace {

bool isIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// Statements that change nothing may run again after a lost connection.
bool readOnly(std::string_view sql) {
  // Leading brackets are skipped, so (SELECT 1) counts as a read. A first word outside the list,
  // such as WITH, counts as a write and is not repeated.
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word == "SELECT" || word == "SHOW" || word == "DESCRIBE" || word == "DESC" || word == "EXPLAIN";
}

constexpr int kAttempts = 3;

}  // namespace

Result<void> validateOptions(const Options& o) {
  std::string charset = o.charset.empty() ? "utf8mb4" : o.charset;
  if (!isIdentifier(charset)) return fail(fmt::format("invalid database charset: \"{}\"", o.charset));
  if (!o.collation.empty() && !isIdentifier(o.collation))
    return fail(fmt::format("invalid database collation: \"{}\"", o.collation));
  if (!o.port.empty()) {
    bool digits = o.port.size() <= 5;
    for (char c : o.port) digits = digits && c >= '0' && c <= '9';
    // The length and digit checks come first, so std::stoul can neither throw nor overflow: 70000
    // reaches the range check, 123456 does not.
    if (!digits || std::stoul(o.port) == 0 || std::stoul(o.port) > 65535)
      return fail(fmt::format("invalid database port: \"{}\"", o.port));
  }
  return {};
}

Pool::Pool(Options opts) : opts_(std::move(opts)) {
  // A maxOpen of 0 or less means no limit, so only a positive one caps maxIdle: 10 open and 20
  // idle become 10 idle.
  if (opts_.maxOpen > 0 && opts_.maxIdle > opts_.maxOpen) opts_.maxIdle = opts_.maxOpen;
  if (opts_.maxIdle < 0) opts_.maxIdle = 0;
}

Result<std::shared_ptr<Pool>> Pool::Open(Options opts) {
  if (auto v = validateOptions(opts); !v) return std::unexpected(v.error());
  return std::shared_ptr<Pool>(new Pool(std::move(opts)));
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  // Idle connections are moved here and closed when the function ends, after mu_ is free. Borrowed
  // ones are closed by release, which sees closed_.
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    numOpen_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(mu_);
  return PoolStats{numOpen_, static_cast<int>(idle_.size()), opened_, replaced_, waiters_};
}

// Returns true once at least n callers are blocked in acquire, false if the timeout passes first.
bool Pool::AwaitWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return waitersCv_.wait_for(lk, timeout, [&] { return waiters_ >= n; });
}

Result<std::unique_ptr<Conn>> Pool::acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail("sql: database is closed");
    if (!idle_.empty()) {
      // The back is the connection returned last; the longest unused gather at the front, where
      // release trims them.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      auto now = Conn::Clock::now();
      bool expired = (opts_.maxLifetime.count() > 0 && now - c->created >= opts_.maxLifetime) ||
                     (opts_.maxIdleTime.count() > 0 && now - c->lastUsed >= opts_.maxIdleTime);
      // The socket check and the close run without the lock. The connection still counts in
      // numOpen_ meanwhile, so others cannot open past maxOpen.
      lk.unlock();
      if (!expired && c->alive()) return c;
      c.reset();
      lk.lock();
      --numOpen_;
      if (!expired) ++replaced_;
      continue;
    }
    if (opts_.maxOpen <= 0 || numOpen_ < opts_.maxOpen) {
      // The slot is taken before the lock is dropped for the slow connect; otherwise two callers
      // could both see the last free slot.
      ++numOpen_;
      lk.unlock();
      auto c = Conn::connect(opts_);
      lk.lock();
      if (!c) {
        --numOpen_;
        cv_.notify_one();
        return std::unexpected(c.error());
      }
      ++opened_;
      return std::move(*c);
    }
    ++waiters_;
    waitersCv_.notify_all();
    // Waking promises nothing, as another caller may have been faster, so the loop checks
    // everything again.
    cv_.wait(lk);
    --waiters_;
  }
}

void Pool::release(std::unique_ptr<Conn> c) {
  if (!c) return;
  auto now = Conn::Clock::now();
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu_);
    // Past the idle limit a connection is still kept while callers wait for one: closing it
    // would only make a waiter open a new one.
    int idle = static_cast<int>(idle_.size());
    // With maxIdle 2, two idle and three waiters, the connection is still kept, as 2 < 3.
    bool keep = !closed_ && !c->broken() && (idle < opts_.maxIdle || idle < waiters_) &&
                !(opts_.maxLifetime.count() > 0 && now - c->created >= opts_.maxLifetime);
    if (keep) {
      c->lastUsed = now;
      idle_.push_back(std::move(c));
      // Idle connections past their idle time go now rather than wait for the next caller.
      if (opts_.maxIdleTime.count() > 0) {
        // The connection just pushed has lastUsed equal to now, so this loop stops at it at the
        // latest.
        while (!idle_.empty() && now - idle_.front()->lastUsed >= opts_.maxIdleTime) {
          idle_.pop_front();
          --numOpen_;
        }
      }
    } else {
      if (c->broken()) ++replaced_;
      drop = std::move(c);
      --numOpen_;
    }
  }
  cv_.notify_one();
}

template <typename F>
auto Pool::withRetry(std::string_view sql, bool hasArgs, F&& f) -> decltype(f(std::declval<Conn&>())) {
  bool reads = readOnly(sql);
  for (int attempt = 1;; ++attempt) {
    auto c = acquire();
    if (!c) return std::unexpected(c.error());
    auto r = f(**c);
    bool broken = !r && (*c)->broken();
    // An INSERT whose connection died after sending may have taken effect, so it is not repeated;
    // one that failed before execution is, and a read is in both cases.
    bool retry = broken && attempt < kAttempts && ((*c)->failedBeforeExecution() || reads);
    release(std::move(*c));
    if (!retry) return r;
  }
}

Result<void> Pool::Ping() {
  // The word SELECT is never sent; it only marks the ping as a read that may be repeated.
  return withRetry("SELECT", false, [](Conn& c) { return c.ping(); });
}

Result<ExecResult> Pool::Exec(std::string_view sql, const Args& args) {
  return withRetry(sql, !args.empty(), [&](Conn& c) -> Result<ExecResult> {
    auto r = c.run(sql, args);
    if (!r) return std::unexpected(r.error());
    return r->exec;
  });
}

Result<Rows> Pool::Query(std::string_view sql, const Args& args, std::vector<std::string>* columns) {
  return withRetry(sql, !args.empty(), [&](Conn& c) -> Result<Rows> {
    auto r = c.run(sql, args);
    if (!r) return std::unexpected(r.error());
    if (columns) *columns = std::move(r->columns);
    return std::move(r->rows);
  });
}

Result<Tx> Pool::Begin() {
  for (int attempt = 1;; ++attempt) {
    auto c = acquire();
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->run("START TRANSACTION", {});
    if (r) return Tx(shared_from_this(), std::move(*c));
    // Nothing has happened inside a transaction yet: a dead connection may be swapped.
    bool retry = (*c)->broken() && attempt < kAttempts;
    release(std::move(*c));
    if (!retry) return std::unexpected(r.error());
  }
}

Result<Session> Pool::Acquire() {
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  return Session(shared_from_this(), std::move(*c));
}

Session::Session(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Session::~Session() { release(); }

void Session::release() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Result<ExecResult> Session::Exec(std::string_view sql, const Args& args) {
  if (!conn_) return fail("sql: connection is already closed");
  auto r = conn_->run(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->exec;
}

Result<Rows> Session::Query(std::string_view sql, const Args& args) {
  if (!conn_) return fail("sql: connection is already closed");
  auto r = conn_->run(sql, args);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    finish("ROLLBACK", nullptr);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
// A transaction left without Commit is rolled back. After finish, or a move, conn_ is null and
// this does nothing.
Tx::~Tx() { finish("ROLLBACK", nullptr); }

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  if (!conn_) return fail("sql: transaction has already been committed or rolled back");
  auto r = conn_->run(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->exec;
}

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  if (!conn_) return fail("sql: transaction has already been committed or rolled back");
  auto r = conn_->run(sql, args);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

void Tx::finish(std::string_view stmt, Result<void>* out) {
  if (!conn_) {
    if (out) *out = fail("sql: transaction has already been committed or rolled back");
    return;
  }
  auto r = conn_->run(stmt, {});
  if (out) {
    if (r) *out = {};
    else *out = std::unexpected(r.error());
  }
  if (!r && !conn_->broken()) {
    // A connection whose transaction state is unknown is not handed to someone else.
    conn_.reset();
    // release is bypassed, as it could keep a connection that is not broken, so the slot is
    // returned and a waiter woken here.
    std::lock_guard lk(pool_->mu_);
    --pool_->numOpen_;
    pool_->cv_.notify_one();
  } else {
    pool_->release(std::move(conn_));
  }
  conn_.reset();
  // This may drop the last reference to the pool, whose destructor locks mu_, so it must come
  // after the lock above has ended.
  pool_.reset();
}

Result<void> Tx::Commit() {
  Result<void> out;
  finish("COMMIT", &out);
  return out;
}

Result<void> Tx::Rollback() {
  Result<void> out;
  finish("ROLLBACK", &out);
  return out;
}

}  // namespace platform::db
