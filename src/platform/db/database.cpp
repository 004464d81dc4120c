/*
 * Maps the Database calls onto Pool::Exec and Pool::Query and reduces their results to what each
 * call promises: a row count, an insert id, a row or a single value. Pool errors are passed on
 * unchanged. openDatabase builds the pool and wraps it only after a successful ping.
 */
#include "platform/db/database.h"

#include <cctype>

namespace platform::db {

namespace {

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Both neighbours must be non-word characters, so credit_limit and limits do not match. A LIMIT
// inside a subquery does match; GetRowPrepared then appends nothing and simply takes the first of
// the rows.
bool hasLimitWord(std::string_view sql) {
  static constexpr std::string_view kWord = "limit";
  for (size_t i = 0; i + kWord.size() <= sql.size(); ++i) {
    if (i > 0 && wordChar(sql[i - 1])) continue;
    bool match = true;
    for (size_t j = 0; j < kWord.size() && match; ++j)
      match = std::tolower(static_cast<unsigned char>(sql[i + j])) == kWord[j];
    if (!match) continue;
    size_t end = i + kWord.size();
    if (end == sql.size() || !wordChar(sql[end])) return true;
  }
  return false;
}

MySQLDatabase::~MySQLDatabase() = default;

Result<void> MySQLDatabase::Close() {
  if (db) db->Close();
  return {};
}

Result<int64_t> MySQLDatabase::UpdatePrepared(std::string_view sql, const Args& args) {
  auto r = db->Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected;
}

Result<int64_t> MySQLDatabase::DeletePrepared(std::string_view sql, const Args& args) {
  return UpdatePrepared(sql, args);
}

Result<int64_t> MySQLDatabase::InsertPrepared(std::string_view sql, const Args& args) {
  auto r = db->Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->lastInsertId;
}

Result<Rows> MySQLDatabase::GetAllPrepared(std::string_view sql, const Args& args) { return db->Query(sql, args); }

Result<std::optional<Row>> MySQLDatabase::GetRowPrepared(std::string_view sql, const Args& args) {
  std::string q(trimmed(sql));
  if (!hasLimitWord(q)) q += " LIMIT 1";
  auto rows = db->Query(q, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

Result<Value> MySQLDatabase::GetOnePrepared(std::string_view sql, const Args& args) {
  std::vector<std::string> columns;
  auto rows = db->Query(sql, args, &columns);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || columns.empty()) return Value();
  // Row is a map and does not keep the select order, so the first column is found by the name the
  // server listed first.
  return column(rows->front(), columns.front());
}

Result<std::shared_ptr<Database>> openDatabase(const Options& opts) {
  auto pool = Pool::Open(opts);
  if (!pool) return std::unexpected(pool.error());
  // Pool::Open only checks the options, so this ping makes the first connection and shows a wrong
  // host or password.
  if (auto p = (*pool)->Ping(); !p) {
    (*pool)->Close();
    return std::unexpected(p.error());
  }
  return std::shared_ptr<Database>(std::make_shared<MySQLDatabase>(std::move(*pool)));
}

}  // namespace platform::db
