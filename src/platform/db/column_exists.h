#pragma once
// Whether a table has a column, asked of the table itself: a select of the column that reads
// no row either runs or fails with "unknown column". information_schema.COLUMNS is not used:
// the server fills it for each query through an on-disk temporary table of the whole schema.
#include <string_view>

#include "platform/db/database.h"

namespace platform::db {

// table and column are names the code holds (never outside input); a missing table is an error.
Result<bool> columnExists(Database& db, std::string_view table, std::string_view column);

}  // namespace platform::db
