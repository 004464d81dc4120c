#pragma once
// Database: the one small interface every module reaches MySQL through. Rows are maps from
// column name to Value (see value.h). Statements with arguments are server-side prepared
// statements; without arguments they go as plain text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/db/pool.h"
#include "platform/db/value.h"
#include "platform/result.h"

namespace platform::db {

class Database {
 public:
  virtual ~Database() = default;

  virtual Result<void> Close() = 0;
  // Rows actually changed (an UPDATE to the values a row already holds counts 0).
  virtual Result<int64_t> DeletePrepared(std::string_view sql, const Args& args = {}) = 0;
  // Every row; none is an empty list, not an error.
  virtual Result<Rows> GetAllPrepared(std::string_view sql, const Args& args = {}) = 0;
  // The pool underneath, for transactions.
  virtual std::shared_ptr<Pool> GetDB() = 0;
  // First column of the first row; no row gives a NULL value and no error.
  virtual Result<Value> GetOnePrepared(std::string_view sql, const Args& args = {}) = 0;
  // First row; " LIMIT 1" is appended when the query holds no word LIMIT. No row: nullopt.
  virtual Result<std::optional<Row>> GetRowPrepared(std::string_view sql, const Args& args = {}) = 0;
  // The AUTO_INCREMENT id of the inserted row.
  virtual Result<int64_t> InsertPrepared(std::string_view sql, const Args& args = {}) = 0;
  virtual Result<int64_t> UpdatePrepared(std::string_view sql, const Args& args = {}) = 0;
};

class MySQLDatabase final : public Database {
 public:
  explicit MySQLDatabase(std::shared_ptr<Pool> pool) : db(std::move(pool)) {}
  ~MySQLDatabase() override;

  Result<void> Close() override;
  Result<int64_t> DeletePrepared(std::string_view sql, const Args& args = {}) override;
  Result<Rows> GetAllPrepared(std::string_view sql, const Args& args = {}) override;
  std::shared_ptr<Pool> GetDB() override { return db; }
  Result<Value> GetOnePrepared(std::string_view sql, const Args& args = {}) override;
  Result<std::optional<Row>> GetRowPrepared(std::string_view sql, const Args& args = {}) override;
  Result<int64_t> InsertPrepared(std::string_view sql, const Args& args = {}) override;
  Result<int64_t> UpdatePrepared(std::string_view sql, const Args& args = {}) override;

 private:
  std::shared_ptr<Pool> db;
};

// Opens a pool with the given settings, checks it with a ping and wraps it.
Result<std::shared_ptr<Database>> openDatabase(const Options& opts);

// True when the text holds LIMIT as a whole word, in any letter case.
bool hasLimitWord(std::string_view sql);

}  // namespace platform::db
