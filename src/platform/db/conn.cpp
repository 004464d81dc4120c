/*
 * Runs SQL over one Connector/C connection and turns the replies into rows of typed values.
 * connect validates the options and opens the session; after that run picks the text protocol for
 * statements without arguments and a prepared statement for the others, and both paths fill the
 * same RunOutput. Prepared statements travel between a small cache and a guard that owns them
 * while they run. A failed run or ping leaves two flags behind, whether the connection broke and
 * whether the failure came before execution, from which the caller decides on a retry.
 */
#include "platform/db/conn.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/db/server_error.h"

namespace platform::db {

namespace {

std::once_flag libraryOnce;
constexpr size_t kStmtCacheSize = 32;

bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// MySQL's TIME can be negative or pass 24 hours; it is not counted here and stays text.
bool isTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

// Reads n bytes at most, needs no terminator and ignores the locale. Text that is no number, or
// one too large for T, leaves v at 0.
template <typename T>
T parseNumber(const char* p, size_t n) {
  T v{};
  std::from_chars(p, p + n, v);
  return v;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the text protocol sends it.
DateTime parseDateTime(const char* p, size_t n) {
  DateTime t;
  std::string_view s(p, n);
  auto num = [&](size_t at, size_t len) -> int {
    // A date alone has 10 characters, so the hour at offset 11 falls outside and reads as 0.
    if (at + len > s.size()) return 0;
    return parseNumber<int>(s.data() + at, len);
  };
  t.year = num(0, 4);
  t.month = num(5, 2);
  t.day = num(8, 2);
  t.hour = num(11, 2);
  t.minute = num(14, 2);
  t.second = num(17, 2);
  if (s.size() > 20 && s[19] == '.') {
    // The fraction is padded on the right to microseconds: .25 becomes 250000, not 25.
    std::string frac(s.substr(20, 6));
    while (frac.size() < 6) frac += '0';
    t.micros = parseNumber<int>(frac.data(), frac.size());
  }
  if (t.year == 0 && t.month == 0 && t.day == 0) t.zero = true;
  return t;
}

DateTime fromMysqlTime(const MYSQL_TIME& m) {
  DateTime t;
  t.year = static_cast<int>(m.year);
  t.month = static_cast<int>(m.month);
  t.day = static_cast<int>(m.day);
  t.hour = static_cast<int>(m.hour);
  t.minute = static_cast<int>(m.minute);
  t.second = static_cast<int>(m.second);
  t.micros = static_cast<int>(m.second_part);
  if (m.year == 0 && m.month == 0 && m.day == 0) t.zero = true;
  return t;
}

Value textValue(const MYSQL_FIELD& f, const char* p, unsigned long n) {
  if (p == nullptr) return Value();
  if (isIntegerType(f.type)) {
    // BIGINT UNSIGNED needs its own parse: 18446744073709551615 does not fit int64_t and would
    // come out as 0. Narrower unsigned types fit.
    if (f.type == MYSQL_TYPE_LONGLONG && (f.flags & UNSIGNED_FLAG)) return Value(parseNumber<uint64_t>(p, n));
    return Value(parseNumber<int64_t>(p, n));
  }
  if (f.type == MYSQL_TYPE_FLOAT) return Value(parseNumber<float>(p, n));
  if (f.type == MYSQL_TYPE_DOUBLE) return Value(parseNumber<double>(p, n));
  if (isTimeType(f.type)) return Value(parseDateTime(p, n));
  return Value(std::string(p, n));
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::connect(const Options& o) {
  if (auto v = validateOptions(o); !v) return std::unexpected(v.error());
  // mysql_library_init is not thread-safe, so the first connects of several threads must not run
  // it side by side.
  std::call_once(libraryOnce, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail("mysql: out of memory");
  // From here c owns m, so the failure return below also closes the handle.
  std::unique_ptr<Conn> c(new Conn(m));

  unsigned timeout = static_cast<unsigned>(o.connectTimeoutSec > 0 ? o.connectTimeoutSec : 5);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned noInfile = 0;
  my_bool noReconnect = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Without this, the host name localhost would select a Unix socket instead of TCP.
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
  // A silent reconnect would drop the open transaction and the prepared statements in stmts_
  // without the caller noticing.
  mysql_options(m, MYSQL_OPT_RECONNECT, &noReconnect);
  std::string charset = o.charset.empty() ? "utf8mb4" : o.charset;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // Names were checked against [A-Za-z0-9_]+, so they can stand in the statement text.
  std::string names = "SET NAMES " + charset;
  if (!o.collation.empty()) names += " COLLATE " + o.collation;
  mysql_options(m, MYSQL_INIT_COMMAND, names.c_str());
  if (!o.allowedAuthPlugins.empty()) mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, o.allowedAuthPlugins.c_str());

  std::string host = o.host.empty() ? "127.0.0.1" : o.host;
  unsigned port = 3306;
  if (!o.port.empty()) port = parseNumber<unsigned>(o.port.data(), o.port.size());
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  if (mysql_real_connect(m, host.c_str(), o.user.c_str(), o.password.c_str(), db, port, nullptr,
                         CLIENT_MULTI_RESULTS) == nullptr) {
    return fail(serverErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  // Connector/C opens its socket without close-on-exec; a child started later must not inherit it.
  if (int fd = static_cast<int>(mysql_get_socket(m)); fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  c->created = c->lastUsed = Clock::now();
  return c;
}

Conn::~Conn() {
  // mysql_close does not free statement handles, so they are closed first, while the connection
  // can still carry the close messages.
  for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
  mysql_close(m_);
}

// The match is on the exact text, so a difference in spacing prepares a separate statement. The
// caller owns the returned handle, which can be neither evicted nor taken twice while it is out.
MYSQL_STMT* Conn::takeCachedStmt(std::string_view sql) {
  for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
    if (it->first == sql) {
      MYSQL_STMT* st = it->second;
      stmts_.erase(it);
      return st;
    }
  }
  return nullptr;
}

void Conn::keepStmt(std::string_view sql, MYSQL_STMT* st) {
  stmts_.emplace_front(std::string(sql), st);
  if (stmts_.size() > kStmtCacheSize) {
    mysql_stmt_close(stmts_.back().second);
    stmts_.pop_back();
  }
}

std::unexpected<Error> Conn::failWith(unsigned code, const char* sqlstate, const char* msg, bool beforeExec) {
  broken_ = isConnectionErrorCode(code);
  beforeExec_ = beforeExec;
  return fail(serverErrorText(code, sqlstate, msg));
}

bool Conn::alive() const {
  if (broken_) return false;
  int fd = static_cast<int>(mysql_get_socket(m_));
  if (fd < 0) return false;
  char b;
  // Peeking without waiting leaves any byte unread. On a quiet, open connection recv finds nothing
  // and fails with EAGAIN, the answer that counts as alive; 0 means the server closed it.
  ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return false;  // EOF, or bytes nobody asked for
}

Result<void> Conn::ping() {
  broken_ = false;
  // A ping executes no statement, so its failure is marked as before execution and the pool may
  // try another connection.
  if (mysql_ping(m_) != 0) return failWith(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), true);
  return {};
}

Result<RunOutput> Conn::run(std::string_view sql, const Args& args) {
  // Clears what the previous call left; a stale flag would make the pool drop a good connection or
  // repeat a statement.
  broken_ = false;
  beforeExec_ = false;
  lastUsed = Clock::now();
  if (args.empty()) return runText(sql);
  return runPrepared(sql, args);
}

Result<RunOutput> Conn::runText(std::string_view sql) {
  RunOutput out;
  if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    unsigned code = mysql_errno(m_);
    // Server gone means the query could not be sent, so it can be repeated. Other losses, such as
    // a connection lost while waiting for the reply, leave open whether it ran.
    return failWith(code, mysql_sqlstate(m_), mysql_error(m_), code == CR_SERVER_GONE_ERROR);
  }
  MYSQL_RES* res = mysql_store_result(m_);
  if (res == nullptr) {
    // No stored result is normal for an INSERT or UPDATE; a nonzero field count shows that rows
    // were due and reading them failed.
    if (mysql_field_count(m_) != 0) return failWith(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), false);
    out.exec.rowsAffected = static_cast<int64_t>(mysql_affected_rows(m_));
    out.exec.lastInsertId = static_cast<int64_t>(mysql_insert_id(m_));
  } else {
    out.hasResultSet = true;
    unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < nf; ++i) out.columns.emplace_back(fields[i].name);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      Row row;
      // Lengths come from the server, so values with zero bytes stay whole. When two columns share
      // a name, the later one wins in row, while out.columns lists both.
      for (unsigned i = 0; i < nf; ++i) row.insert_or_assign(std::string(fields[i].name), textValue(fields[i], r[i], lens[i]));
      out.rows.push_back(std::move(row));
    }
    mysql_free_result(res);
  }
  // Drain further result sets (a CALL sends a status set after its rows).
  while (mysql_more_results(m_)) {
    // Results left unread would make the next query on this connection fail as out of sync.
    if (mysql_next_result(m_) > 0) return failWith(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), false);
    if (MYSQL_RES* extra = mysql_store_result(m_)) mysql_free_result(extra);
  }
  return out;
}

namespace {

// Frees the result; a statement that ran without error goes back to the connection's cache,
// any other is closed.
struct StmtGuard {
  MYSQL_STMT* s;
  Conn* conn;
  std::string_view sql;
  MYSQL_RES* meta = nullptr;
  bool ok = false;
  ~StmtGuard() {
    // retryFresh sets s and meta to null after freeing them, so nothing is freed twice here.
    if (meta) mysql_free_result(meta);
    if (s) {
      mysql_stmt_free_result(s);
      if (ok) {
        conn->keepStmt(sql, s);
      } else {
        mysql_stmt_close(s);
      }
    }
  }
};

}  // namespace

// The second runPrepared finds nothing cached, and each call of retryFresh requires a cached
// statement, so there is one retry at most.
Result<RunOutput> Conn::retryFresh(void* guard, std::string_view sql, const Args& args) {
  // The header cannot name StmtGuard, which is local to this source, hence the void pointer.
  auto& g = *static_cast<StmtGuard*>(guard);
  if (g.meta) mysql_free_result(g.meta);
  g.meta = nullptr;
  mysql_stmt_free_result(g.s);
  mysql_stmt_close(g.s);
  g.s = nullptr;
  return runPrepared(sql, args);  // nothing cached under sql now: prepares anew
}

Result<RunOutput> Conn::runPrepared(std::string_view sql, const Args& args) {
  RunOutput out;
  MYSQL_STMT* cached = takeCachedStmt(sql);
  StmtGuard g{cached ? cached : mysql_stmt_init(m_), this, sql};
  if (g.s == nullptr) return failWith(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), true);
  MYSQL_STMT* s = g.s;
  auto stmtFail = [&](bool beforeExec) {
    return failWith(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s), beforeExec);
  };
  if (!cached && mysql_stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return stmtFail(true);
  }

  unsigned long nparams = mysql_stmt_param_count(s);
  // A mismatch is caught before binding, since mysql_stmt_bind_param reads as many binds as the
  // statement has markers and params could be too short.
  if (nparams != args.size()) {
    beforeExec_ = true;
    return fail(fmt::format("sql: expected {} arguments, got {}", nparams, args.size()));
  }
  // The binds store pointers to the arguments, paramLens and isNull, not copies, so all of these
  // must stay in place until mysql_stmt_execute returns.
  std::vector<MYSQL_BIND> params(args.size());
  std::vector<unsigned long> paramLens(args.size());
  my_bool isNull = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = params[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
            b.is_null = &isNull;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<int64_t*>(&x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<uint64_t*>(&x);
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&x);
          } else {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(x.data());
            b.buffer_length = paramLens[i] = static_cast<unsigned long>(x.size());
            b.length = &paramLens[i];
          }
        },
        args[i].storage());
  }
  if (!params.empty() && mysql_stmt_bind_param(s, params.data()) != 0) return stmtFail(true);

  // Makes mysql_stmt_store_result record the longest value of each column in max_length, from
  // which the string buffers below are sized.
  my_bool updateMax = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  if (mysql_stmt_execute(s) != 0) {
    // Result columns changed under a kept statement (only statements with a result set).
    if (cached && mysql_stmt_errno(s) == CR_NEW_STMT_METADATA) return retryFresh(&g, sql, args);
    return stmtFail(false);
  }

  g.meta = mysql_stmt_result_metadata(s);
  if (g.meta == nullptr) {
    if (mysql_stmt_field_count(s) != 0) return stmtFail(false);
    out.exec.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    out.exec.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s));
    g.ok = true;
    return out;
  }
  out.hasResultSet = true;
  // Storing the whole result comes before the output binds, because max_length is known only
  // afterwards.
  if (mysql_stmt_store_result(s) != 0) return stmtFail(false);
  if (cached && mysql_stmt_field_count(s) != mysql_num_fields(g.meta)) {
    // The table changed under a kept statement (ALTER TABLE): its result columns are no longer the
    // ones it was prepared with. Only a statement with a result set gets here, so reading again
    // with a fresh prepare is safe.
    return retryFresh(&g, sql, args);
  }
  unsigned nf = mysql_num_fields(g.meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(g.meta);
  for (unsigned i = 0; i < nf; ++i) out.columns.emplace_back(fields[i].name);

  struct Cell {
    int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> buf;
    unsigned long len = 0;
    my_bool null = 0;
    my_bool err = 0;
  };
  // One cell per column is reused for each row. The vector has its full size before binds point
  // into it; growing it later would leave them dangling.
  std::vector<Cell> cells(nf);
  std::vector<MYSQL_BIND> binds(nf);
  for (unsigned i = 0; i < nf; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    Cell& c = cells[i];
    b.is_null = &c.null;
    b.length = &c.len;
    b.error = &c.err;
    const MYSQL_FIELD& f = fields[i];
    if (isIntegerType(f.type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
    } else if (f.type == MYSQL_TYPE_FLOAT) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
    } else if (isTimeType(f.type)) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
    } else {
      c.buf.resize(static_cast<size_t>(f.max_length) + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = static_cast<unsigned long>(c.buf.size());
    }
  }
  if (mysql_stmt_bind_result(s, binds.data()) != 0) {
    if (cached && mysql_stmt_errno(s) == CR_NEW_STMT_METADATA) return retryFresh(&g, sql, args);
    return stmtFail(false);
  }

  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    // A truncated fetch returns neither 0 nor 1 and goes on to the row, where the length check
    // below handles it.
    if (rc == 1) return stmtFail(false);
    Row row;
    for (unsigned i = 0; i < nf; ++i) {
      Cell& c = cells[i];
      const MYSQL_FIELD& f = fields[i];
      Value v;
      if (c.null) {
        v = Value();
      } else if (isIntegerType(f.type)) {
        // c.i holds the raw bits: an unsigned 18446744073709551615 reads as -1 there, so a value
        // above the int64_t maximum is cast back and passed on as decimal text.
        if (binds[i].is_unsigned && static_cast<uint64_t>(c.i) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          v = Value(std::to_string(static_cast<uint64_t>(c.i)));
        else
          v = Value(c.i);
      } else if (f.type == MYSQL_TYPE_FLOAT) {
        v = Value(c.f);
      } else if (f.type == MYSQL_TYPE_DOUBLE) {
        v = Value(c.d);
      } else if (isTimeType(f.type)) {
        v = Value(fromMysqlTime(c.t));
      } else {
        if (c.len > c.buf.size()) {  // max_length was not enough (should not happen)
          std::vector<char> big(c.len);
          MYSQL_BIND one;
          std::memset(&one, 0, sizeof one);
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = big.data();
          one.buffer_length = c.len;
          unsigned long got = 0;
          one.length = &got;
          if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return stmtFail(false);
          v = Value(std::string(big.data(), got));
        } else {
          v = Value(std::string(c.buf.data(), c.len));
        }
      }
      row.insert_or_assign(std::string(f.name), std::move(v));
    }
    out.rows.push_back(std::move(row));
  }
  // Set only after the last row, so a statement that failed midway is closed instead of cached.
  g.ok = true;
  return out;
}

}  // namespace platform::db
