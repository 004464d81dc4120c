#pragma once
// Whether a table has a column, asked of the table itself: a select of the column that reads
// no row either runs or fails with "unknown column". information_schema.COLUMNS is not used:
// the server fills it through an on-disk temporary table, and MariaDB 10.11 was seen crashing
// while freeing one of those when the query ran beside many others.
#include <string_view>

#include "platform/db/database.h"

namespace platform::db {

// table and column are names the code holds (never outside input); a missing table is an error.
Result<bool> columnExists(Database& db, std::string_view table, std::string_view column);

}  // namespace platform::db
