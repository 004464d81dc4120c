/*
 * Rebuilds the wizard's database from the schema script and answers with a record of the
 * statements run. HandleImportDatabase opens the configured database under a process-wide mutex,
 * drops the tables that start with "tl_" and then calls initDatabaseWithRecords, which splits the
 * script, orders its statements and runs them one by one. Both phases hold a single connection
 * with foreign-key checks off, because MySQL keeps that setting per session. Errors that only say
 * something exists already are tolerated; most others end the import, and the records made so far
 * go into the answer.
 */
#include "install/importer.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "install/db_settings.h"
#include "install/lock.h"
#include "install/sql_script.h"
#include "install/wizard_json.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace install {

using platform::db::Database;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

// Changes ASCII letters only, so the bytes of UTF-8 text in an error message or statement pass
// through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// `name` with any back quote inside doubled, so a listed name can never leave the identifier.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// One held connection with foreign-key checks off; on again (and handed back) at scope end.
class ForeignKeyChecksOff {
 public:
  // The caller must already have run SET FOREIGN_KEY_CHECKS=0 on the session; the constructor only
  // takes it over so that the destructor can undo the setting.
  ForeignKeyChecksOff(platform::db::Session s, std::string_view warnPrefix) : s_(std::move(s)), warn_(warnPrefix) {}
  // The body runs before s_ is destroyed, so the checks are switched on while the connection is
  // still held. Otherwise the next user of that connection would work without them. A destructor
  // can't return the failure, so it is logged.
  ~ForeignKeyChecksOff() {
    if (auto r = s_.Exec("SET FOREIGN_KEY_CHECKS=1"); !r)
      platform::log::printf("{}SET FOREIGN_KEY_CHECKS=1 failed: {}", warn_, r.error().message);
  }
  platform::db::Session& session() { return s_; }

 private:
  platform::db::Session s_;
  std::string warn_;
};

// A static inside a function is created on first use, even when two threads arrive together. It
// keeps imports apart within this process only.
std::mutex& importMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// A value that yields no text gives "", which dropAllMySQLTables treats as no table name.
std::string getStringValue(const platform::db::Value& v) {
  if (auto s = v.get<std::string>()) return *s;
  return "";
}

bool isMySQLDatabase(std::string_view dbType) {
  std::size_t b = dbType.find_first_not_of(" \t\r\n");
  // Blank input must leave here, since the substr below needs a valid start. For " MySQL" b is 1
  // and e is 5, which cuts out the 5 characters "MySQL".
  if (b == std::string_view::npos) return false;
  std::size_t e = dbType.find_last_not_of(" \t\r\n");
  return lower(dbType.substr(b, e - b + 1)) == "mysql";
}

// COUNT(*) returns a row even when nothing matches, so an absent table is false, while an error
// means that the question couldn't be answered. Callers have to keep the two apart.
platform::Result<bool> mysqlTableExists(Database& db, std::string_view dbName, std::string_view table) {
  if (dbName.empty() || table.empty()) return platform::fail("database name or table name is empty");
  auto v = db.GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", {dbName, table});
  if (!v) return std::unexpected(v.error());
  return platform::db::toInt64(*v) > 0;
}

// An empty prefix matches each name and would drop all tables of the database, so callers must
// pass the one they mean. Dropping stops at the first failure, and the tables dropped before it
// stay dropped.
platform::Result<void> dropAllMySQLTables(Database& db, std::string_view dbName, std::string_view prefix) {
  if (dbName.empty()) return platform::fail("database name is empty");
  // The prefix is compared here: in LIKE its "_" would match any character.
  auto rows = db.GetAllPrepared(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME", {dbName});
  if (!rows) return platform::fail("failed to list tables: " + rows.error().message);
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    std::string name;
    // One column is selected, so its value is taken by position and the spelling of the column
    // name in the result doesn't matter.
    if (!row.empty()) name = getStringValue(row.begin()->second);
    if (!name.empty() && name.starts_with(prefix)) names.push_back(name);
  }
  // With nothing to drop, as in a new database, no connection is taken.
  if (names.empty()) return {};

  auto sess = db.GetDB()->Acquire();
  if (!sess) return platform::fail("failed to acquire connection: " + sess.error().message);
  // A failure here is only a warning: the drops are still tried, and one that a foreign key blocks
  // is reported by the loop below.
  if (auto r = sess->Exec("SET FOREIGN_KEY_CHECKS=0"); !r)
    platform::log::printf("[install] warning: SET FOREIGN_KEY_CHECKS=0 failed: {}", r.error().message);
  ForeignKeyChecksOff held(std::move(*sess), "[install] warning: ");
  for (const auto& name : names) {
    // Names come in alphabetical order, so a referenced table may be dropped before the one that
    // refers to it; this works only with the checks off.
    if (auto r = held.session().Exec("DROP TABLE IF EXISTS " + quoteIdent(name)); !r) {
      platform::log::printf("[install] failed to drop table {}: {}", name, r.error().message);
      return platform::fail(fmt::format("failed to drop table {}: {}", name, r.error().message));
    }
    platform::log::printf("[install] dropped table: {}", name);
  }
  return {};
}

ImportResult initDatabaseWithRecords(Database& db, std::string_view dbType, std::string_view dbName) {
  ImportResult res;
  // Returns a copy of res with the error set, so the caller also gets the records gathered up to
  // the failure.
  auto failWith = [&](std::string msg) {
    res.error = platform::Error(std::move(msg));
    return res;
  };
  if (!isMySQLDatabase(dbType))
    return failWith(fmt::format("unsupported database type: {}, this system only supports MySQL", dbType));

  platform::log::printf("========== 开始读取SQL文件 ==========");
  platform::log::printf("SQL文件路径: {}", kSchemaScriptPath);
  struct stat st {};
  // Only a missing file is answered here; other stat errors go on to ReadFile, whose own error is
  // then reported.
  if (::stat(kSchemaScriptPath, &st) != 0 && errno == ENOENT) {
    platform::log::printf("SQL file not found: {}", kSchemaScriptPath);
    return failWith(fmt::format("SQL file not found ({})", kSchemaScriptPath));
  }
  auto text = platform::fs::ReadFile(kSchemaScriptPath);
  if (!text) {
    platform::log::printf("Failed to read SQL file: {}", text.error().message);
    return failWith(fmt::format("failed to read SQL script ({}): {}", kSchemaScriptPath, text.error().message));
  }
  platform::log::printf("SQL文件读取成功，文件大小: {} 字节", text->size());
  platform::log::printf("SQL内容长度: {} 字符", text->size());
  auto stmts = splitSQLStatements(*text);
  platform::log::printf("SQL文件分割完成，共识别到 {} 条SQL语句", stmts.size());
  if (stmts.empty()) {
    platform::log::printf("Warning: no SQL statements found");
    return failWith(fmt::format("SQL file is empty or invalid ({})", kSchemaScriptPath));
  }
  auto ordered = orderStatements(stmts);

  auto sess = db.GetDB()->Acquire();
  if (!sess) return failWith("failed to acquire connection: " + sess.error().message);
  if (auto r = sess->Exec("SET FOREIGN_KEY_CHECKS=0"); !r)
    platform::log::printf("Warning: SET FOREIGN_KEY_CHECKS=0 failed: {}", r.error().message);
  else
    platform::log::printf("MySQL foreign key checks disabled for import");
  ForeignKeyChecksOff held(std::move(*sess), "Warning: ");
  auto& conn = held.session();

  auto& records = res.records;
  int num = 0;
  for (const auto& st : ordered) {
    // Numbers count from 1 in the order of execution, so "[3]" in a record is the third statement
    // run, which need not be the third in the script.
    ++num;
    const std::string& sql = st.sql;
    std::string display = statementDisplay(sql);
    // Stays empty for other kinds of statement and when no name is found; the existence check and
    // the check after creation are then skipped.
    std::string table;
    if (st.kind == StatementKind::CreateTable) table = extractTableNameFromCreateTable(sql);
    else if (st.kind == StatementKind::Index) table = extractTableNameFromIndex(sql);

    // An existing table is dropped so that the script's definition takes effect.
    // HandleImportDatabase has already removed the "tl_" tables, so this meets names without that
    // prefix or a table the script creates twice. A failed check or drop doesn't stop the import,
    // as the CREATE below still runs and gives its own result.
    if (st.kind == StatementKind::CreateTable && !table.empty()) {
      auto exists = mysqlTableExists(db, dbName, table);
      if (!exists) {
        platform::log::printf("Table {} existence check failed: {}", table, exists.error().message);
      } else if (*exists) {
        platform::log::printf("Table {} already exists, dropping...", table);
        if (auto r = conn.Exec("DROP TABLE IF EXISTS " + quoteIdent(table)); !r) {
          platform::log::printf("Failed to drop table {}: {}", table, r.error().message);
          records.push_back(fmt::format("[{}] ⚠ Drop table failed: {} (error: {})", num, table, r.error().message));
        } else {
          platform::log::printf("Dropped table: {}", table);
          records.push_back(fmt::format("[{}] ✓ Dropped table: {}", num, table));
        }
      }
    }

    platform::log::printf("开始执行SQL语句 [{}]...", num);
    auto ran = conn.Exec(sql);
    if (ran) {
      if (st.kind == StatementKind::CreateTable && !table.empty()) {
        std::string line = fmt::format("[{}] ✓ OK: CREATE TABLE {}", num, table);
        records.push_back(line);
        platform::log::printf("SQL record: {}", line);
        // The check goes through db and not through the held conn. MySQL commits a CREATE TABLE
        // implicitly, so the new table can be seen from another connection too.
        auto found = mysqlTableExists(db, dbName, table);
        if (found && *found) {
          platform::log::printf("Table {} created and verified", table);
        } else {
          // "<nil>" means that the query worked but found no table; otherwise the cause is the
          // query's own error. The OK record from above stays in the list, followed by the failed
          // verification.
          std::string cause = found ? "<nil>" : found.error().message;
          platform::log::printf("Table {} verification failed: {}", table, cause);
          records.push_back(
              fmt::format("[{}] ✗ Verification failed: table {} not found after create (error: {})", num, table, cause));
          return failWith(
              fmt::format("table {} verification failed [{}]\nSQL: {}\nError: {}", table, num, display, cause));
        }
      } else if (st.kind == StatementKind::Index && !table.empty()) {
        records.push_back(fmt::format("[{}] ✓ OK: CREATE INDEX ON {}", num, table));
      } else {
        records.push_back(fmt::format("[{}] ✓ OK: {}", num, display));
      }
      continue;
    }

    const std::string& err = ran.error().message;
    std::string le = lower(err);
    // Tested on the lower-case text before any kind of statement is singled out, so it applies to
    // all of them. "duplicate" covers both MySQL's "Duplicate key name" for an index and
    // "Duplicate entry" for a row, and each is recorded as already existing.
    if (contains(le, "already exists") || contains(le, "duplicate") || (contains(le, "table") && contains(le, "exists"))) {
      records.push_back(fmt::format("[{}] ✓ Already exists: {}", num, display));
      continue;
    }
    if (contains(le, "index") && contains(le, "exists")) {
      records.push_back(fmt::format("[{}] ✓ Index already exists: {}", num, display));
      continue;
    }
    auto failedLog = [&] {
      platform::log::printf("========== SQL statement [{}] failed ==========", num);
      platform::log::printf("Error: {}", err);
      platform::log::printf("SQL: {}", sql);
    };
    // A table that can't be created ends the import, because later indexes and rows may depend on
    // it.
    if (st.kind == StatementKind::CreateTable) {
      failedLog();
      records.push_back(fmt::format("[{}] ✗ Failed: {} (error: {})", num, display, err));
      return failWith(fmt::format("create table failed [{}]: {}\nSQL: {}", num, err, display));
    }
    if (st.kind == StatementKind::Index) {
      platform::log::printf("Warning: CREATE INDEX [{}] failed: {}", num, err);
      platform::log::printf("SQL: {}", sql);
      // The one index failure that lets the import go on: it is recorded with a warning sign,
      // while other index errors end the run.
      if (contains(le, "foreign key")) {
        records.push_back(fmt::format("[{}] ⚠ Index creation failed (foreign key): {} (error: {})", num, display, err));
        continue;
      }
      records.push_back(fmt::format("[{}] ✗ Failed: {} (error: {})", num, display, err));
      return failWith(fmt::format("create index failed [{}]: {}\nSQL: {}", num, err, display));
    }
    // The import ends here as it does in the general case below; the branch exists to add the hint
    // about referenced tables. It needs INSERT to be the statement's first word.
    if (lower(sql).starts_with("insert") && contains(le, "foreign key")) {
      platform::log::printf("Warning: INSERT [{}] foreign key failed: {}", num, err);
      platform::log::printf("SQL: {}", sql);
      records.push_back(fmt::format("[{}] ✗ Failed (foreign key): {} (error: {})", num, display, err));
      return failWith(fmt::format(
          "INSERT failed (foreign key) [{}]: {}\nSQL: {}\nEnsure referenced tables and indexes are created first", num,
          err, display));
    }
    failedLog();
    records.push_back(fmt::format("[{}] ✗ Failed: {} (error: {})", num, display, err));
    return failWith(fmt::format("SQL execution failed [{}]: {}\nSQL: {}", num, err, display));
  }

  platform::log::printf("========== SQL执行完成 ==========");
  platform::log::printf("数据库类型: MySQL");
  platform::log::printf("SQL执行记录总数: {}", records.size());
  // An unset error means success, even when the records hold warnings about a failed drop or a
  // skipped index.
  return res;
}

void HandleImportDatabase(Request& r, ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  // Both refusals come before anything else because the handler goes on to drop tables, which must
  // not happen to an installed site.
  if (rejectInstallMutationIfInstalled(w)) return;
  if (rejectForeignWizardPost(r, w)) return;
  auto failed = [&](Json j) {
    // Gives failures from before the import an empty list, so that sql_records is present in their
    // answer as well.
    if (!j.contains("sql_records")) j["sql_records"] = Json::array();
    writeInstallJSON(w, j);
  };

  // Two imports at once would interleave their drops and creates.
  std::lock_guard one(importMutex());
  auto opened = readInstallDatabaseConfig();
  if (!opened) return failed(opened.error().toJson());
  Database& db = *opened->db;
  const std::string dbName = opened->cfg.database.database;

  platform::log::printf("Checking existing MySQL tables in database: {}", dbName);
  // A failed reset ends the request before the script is read, so the import doesn't start on a
  // half-cleared database.
  if (auto reset = dropAllMySQLTables(db, dbName, "tl_"); !reset) {
    return failed({{"success", false},
                   {"message", "Failed to reset existing database tables"},
                   {"error", reset.error().message}});
  }

  platform::log::printf("========== Database initialization started ==========");
  platform::log::printf("Database type: MySQL");
  auto res = initDatabaseWithRecords(db, "mysql", dbName);
  platform::log::printf("Database initialization done, SQL records: {}", res.records.size());
  Json records = res.records.empty() ? Json() : Json(res.records);
  if (res.error) {
    platform::log::printf("Database initialization failed: {}", res.error->message);
    platform::log::printf("SQL records executed: {}", res.records.size());
    // Written directly and not through failed, since the records, with the failing statement among
    // them, are already at hand.
    return writeInstallJSON(w, {{"success", false},
                                {"message", "Database schema import failed, installation aborted"},
                                {"error", res.error->message},
                                {"sql_records", records}});
  }
  writeInstallJSON(w, {{"success", true}, {"message", "Database schema imported successfully"}, {"sql_records", records}});
}

}  // namespace install
