#pragma once
// The schema import of the wizard: the reset (every tl_ table dropped) and the run of
// install/database.sql statement by statement on one held connection, with a record line
// per step for the operator.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace install {

inline constexpr const char* kSchemaScriptPath = "./install/database.sql";

// Drops every table of the schema whose name starts with prefix (compared literally).
platform::Result<void> dropAllMySQLTables(platform::db::Database& db, std::string_view dbName,
                                          std::string_view prefix);

struct ImportResult {
  std::vector<std::string> records;  // empty when nothing ran
  std::optional<platform::Error> error;
};
// Runs ./install/database.sql; FOREIGN_KEY_CHECKS is back on whichever way it ends.
ImportResult initDatabaseWithRecords(platform::db::Database& db, std::string_view dbType, std::string_view dbName);

bool isMySQLDatabase(std::string_view dbType);
platform::Result<bool> mysqlTableExists(platform::db::Database& db, std::string_view dbName,
                                        std::string_view table);
std::string getStringValue(const platform::db::Value& v);

// POST /api/install/import-database. Imports run one at a time.
void HandleImportDatabase(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace install
