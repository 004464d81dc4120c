/*
 * Reads a table's column names into a lower-cased set, which columnExists searches with an equally
 * lower-cased name.
 */
#include "platform/db/column_exists.h"

#include "platform/db/value.h"
#include "platform/text/text.h"

namespace platform::db {

namespace {

std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // A backquote inside the name is doubled, so it stays part of the name instead of ending the
    // quoted identifier.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

Result<std::set<std::string, std::less<>>> columnNames(Database& db, std::string_view table) {
  // An identifier cannot be a bound parameter, hence the quoting.
  auto cols = db.GetAllPrepared("SHOW COLUMNS FROM " + quoteIdentifier(table));
  if (!cols) return std::unexpected(cols.error());
  std::set<std::string, std::less<>> names;
  for (const auto& c : *cols) names.insert(text::ToLowerASCII(toString(c, "Field")));
  return names;
}

Result<bool> columnExists(Database& db, std::string_view table, std::string_view column) {
  auto names = columnNames(db, table);
  if (!names) return std::unexpected(names.error());
  return names->contains(text::ToLowerASCII(column));
}

}  // namespace platform::db
