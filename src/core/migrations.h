#pragma once
// Schema migrations: numbered scripts in migrations/ (NNNN_name.mysql.sql), recorded in
// tl_schema_migrations. Start-up only creates the table and stamps a baseline; scripts run only
// when an administrator asks (ApplyPendingSchemaMigrations).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace core {

struct SchemaMigrationMeta {
  int64_t Version = 0;
  std::string Name;
  std::string Dialect = "mysql";
  std::string Filename;
  std::string Path;  // migrations/<Filename>; not written to JSON
};

struct SchemaMigrateStatus {
  int64_t Current = 0;
  int64_t Target = 0;
  std::vector<SchemaMigrationMeta> Pending;
  std::vector<int64_t> Applied;
};

// {"version","name","dialect","filename"} and
// {"schema_current","schema_target","pending","applied"} (empty lists as null).
platform::json::OrderedJson toJson(const SchemaMigrationMeta& m);
platform::json::OrderedJson toJson(const SchemaMigrateStatus& s);

// Start-up step: creates the table and, on an installed site with nothing recorded, records
// every script present as applied.
platform::Result<void> EnsureSchemaMigrationsReady();
platform::Result<void> ensureSchemaMigrationsTable(Database& db);
// Scripts of migrations/ (relative to the working directory), by ascending version.
platform::Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations();
platform::Result<std::vector<SchemaMigrationMeta>> listSchemaMigrationsIn(const std::string& dir);
platform::Result<std::vector<int64_t>> listAppliedSchemaVersions(Database& db);
platform::Result<SchemaMigrateStatus> GetSchemaMigrateStatus();
// Records the scripts as applied on the site's database; duplicates are passed over.
platform::Result<void> StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& list);
// Records every script as applied on the given database (the wizard's own pool).
platform::Result<void> StampAllSchemaMigrationsDB(Database* db);

struct ApplyMigrationsResult {
  std::vector<int64_t> applied;  // versions applied by this call, also when it failed later
  std::optional<platform::Error> error;
};
// Runs the pending scripts one by one (one at a time process-wide), recording each.
ApplyMigrationsResult ApplyPendingSchemaMigrations();

// Runs a script statement by statement on the database's pool. The split respects quoted
// text, backslash escapes and comments, so a ";" inside a string literal stays in it.
platform::Result<void> execSchemaSQL(Database& db, std::string_view text);

}  // namespace core
