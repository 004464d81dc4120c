#pragma once
// A table's columns, asked of the table itself through SHOW COLUMNS: it reads the table's
// definition only, so unlike a select of a column it does not queue behind another process that
// waits to alter the table. information_schema.COLUMNS is not used: the server fills it for each
// query through an on-disk temporary table of the whole schema.
#include <set>
#include <string>
#include <string_view>

#include "platform/db/database.h"

namespace platform::db {

// The names of table's columns, lower-cased. table is a name the code holds (never outside
// input); a missing table is an error.
Result<std::set<std::string, std::less<>>> columnNames(Database& db, std::string_view table);
// Whether table has column (any letter case); a missing table is an error.
Result<bool> columnExists(Database& db, std::string_view table, std::string_view column);

}  // namespace platform::db
