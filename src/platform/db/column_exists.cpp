#include "platform/db/column_exists.h"

#include <string>

namespace platform::db {

namespace {

std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

constexpr std::string_view kUnknownColumn = "Error 1054 ";  // ER_BAD_FIELD_ERROR

}  // namespace

Result<bool> columnExists(Database& db, std::string_view table, std::string_view column) {
  auto r = db.GetAllPrepared("SELECT " + quoteIdentifier(column) + " FROM " + quoteIdentifier(table) + " LIMIT 0");
  if (r) return true;
  if (r.error().message.starts_with(kUnknownColumn)) return false;
  return std::unexpected(r.error());
}

}  // namespace platform::db
