#pragma once
// The site's database: the process-wide pool (InitDB / GetDB / CloseDB), the wizard's own
// short-lived pools (OpenMySQL), and the schema patches every opening applies.
#include <memory>

#include "core/config_types.h"
#include "platform/db/db.h"
#include "platform/result.h"

namespace core {

using platform::db::Database;
using platform::db::schemaCount;
using platform::db::toInt64;
using platform::db::toString;

// Pool settings of the process-wide pool: values as written, at most max_open_conns (30 when 0
// or less) and max_idle_conns (10) connections, 300 s lifetime, 60 s idle time.
platform::db::Options initDBOptions(const DatabaseConfig& s);
// Pool settings of a separate pool: host, port and charset trimmed with defaults
// 127.0.0.1 / 3306 / utf8mb4, at most 5 connections (2 idle), 60 s lifetime.
platform::db::Options openMySQLOptions(const DatabaseConfig& s);

// Opens the process-wide pool (ping, schema patches), stores it and logs the connection.
platform::Result<std::shared_ptr<Database>> InitDB(const Config* cfg);
// A separate pool (ping, schema patches) that is not stored; the caller closes it.
platform::Result<std::shared_ptr<Database>> OpenMySQL(const Config* cfg);
// The process-wide database, or null (install mode, before InitDB, after CloseDB).
std::shared_ptr<Database> GetDB();
// Closes and forgets the process-wide database.
platform::Result<void> CloseDB();
// Makes db the process-wide database without opening anything (tests, and InitDB itself).
void setProcessDB(std::shared_ptr<Database> db);

// Start-up schema patches: only in a database that already holds tl_users.
platform::Result<void> applySchemaPatches(Database& db);
platform::Result<void> applyProbeNodeAlertSchemaPatches(Database& db);
// Creates tl_announcements when it is missing.
platform::Result<void> ensureAnnouncementsTable(Database& db);

}  // namespace core
