/*
 * Compares the numbered scripts on disk with the versions recorded in the database, runs the
 * missing ones in ascending order and records them. Stamping takes the other route: it writes the
 * records without running anything, for a schema that is already up to date. Both routes create
 * the bookkeeping table first, because reading or inserting versions needs it. Failures travel
 * back as results, and an apply run also returns the versions it finished before failing. The
 * script folder and the install lock are found relative to the working directory.
 */
#include "core/migrations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace core {

namespace {

// Formatted into the SQL text, since a table name cannot be bound as a parameter.
constexpr const char* kTable = "tl_schema_migrations";
constexpr const char* kNoDB = "数据库未连接";
// Held for a whole apply run: a second caller in this process waits, then works out the pending
// list afresh and finds the scripts already recorded. Other processes are not held back by it.
std::mutex g_applyMu;

// "^(\d{4})_([a-z0-9_]+)\.mysql\.sql$"
bool parseMigrationName(const std::string& file, int64_t& version, std::string& name) {
  static constexpr std::string_view kSuffix = ".mysql.sql";
  // The shortest accepted name has 16 characters, such as "0001_a.mysql.sql". This check keeps the
  // indexing and the size arithmetic below within bounds.
  if (file.size() < 4 + 1 + 1 + kSuffix.size()) return false;
  if (file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  for (int i = 0; i < 4; ++i)
    if (file[i] < '0' || file[i] > '9') return false;
  if (file[4] != '_') return false;
  // "0012_add_tags.mysql.sql" has 23 characters, so 23 - 5 - 10 = 8 are taken from position 5:
  // "add_tags". Its version becomes 12.
  std::string mid = file.substr(5, file.size() - 5 - kSuffix.size());
  if (mid.empty()) return false;
  for (char c : mid)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  // Cannot throw, as the four characters were checked to be digits.
  version = std::stoll(file.substr(0, 4));
  name = mid;
  return true;
}

// Recognises a key conflict by the wording of the error message, compared in lower case. The
// unsigned char parameter matters: tolower is undefined for negative values, which non-ASCII bytes
// can give.
bool isDuplicateError(const std::string& msg) {
  std::string low = msg;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  return low.find("duplicate") != std::string::npos || low.find("unique") != std::string::npos;
}

// Can be repeated without harm, because a version already present is passed over. Another error
// stops the loop, and the rows inserted before it are not removed here.
platform::Result<void> stampOn(Database& db, const std::vector<SchemaMigrationMeta>& list) {
  if (auto r = ensureSchemaMigrationsTable(db); !r) return r;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& m : list) {
    auto r = db.InsertPrepared(fmt::format("INSERT INTO {} (version, name, applied_at) VALUES (?, ?, ?)", kTable),
                               {m.Version, m.Name, now});
    if (!r && !isDuplicateError(r.error().message)) return std::unexpected(r.error());
  }
  return {};
}

// Pending is a set difference, not "above Current". With versions 1 and 3 recorded and scripts 1
// to 4 on disk, Current is 3, Target is 4 and Pending holds 2 and 4. Current and Target are read
// from the back of their lists, so both lists must be ascending.
platform::Result<SchemaMigrateStatus> statusOn(Database& db) {
  if (auto r = ensureSchemaMigrationsTable(db); !r) return std::unexpected(r.error());
  auto scripts = ListSchemaMigrations();
  if (!scripts) return std::unexpected(scripts.error());
  auto applied = listAppliedSchemaVersions(db);
  if (!applied) return std::unexpected(applied.error());
  SchemaMigrateStatus st;
  st.Applied = *applied;
  st.Current = applied->empty() ? 0 : applied->back();
  st.Target = scripts->empty() ? 0 : scripts->back().Version;
  std::set<int64_t> done(applied->begin(), applied->end());
  for (const auto& m : *scripts)
    if (!done.count(m.Version)) st.Pending.push_back(m);
  return st;
}

}  // namespace

platform::json::OrderedJson toJson(const SchemaMigrationMeta& m) {
  platform::json::OrderedJson j = platform::json::OrderedJson::object();
  j["version"] = m.Version;
  j["name"] = m.Name;
  j["dialect"] = m.Dialect;
  j["filename"] = m.Filename;
  return j;
}

platform::json::OrderedJson toJson(const SchemaMigrateStatus& s) {
  platform::json::OrderedJson j = platform::json::OrderedJson::object();
  j["schema_current"] = s.Current;
  j["schema_target"] = s.Target;
  if (s.Pending.empty()) {
    j["pending"] = nullptr;
  } else {
    j["pending"] = platform::json::OrderedJson::array();
    for (const auto& m : s.Pending) j["pending"].push_back(toJson(m));
  }
  if (s.Applied.empty()) j["applied"] = nullptr;
  else j["applied"] = s.Applied;
  return j;
}

// The primary key on version is what makes a second stamp of the same script fail as a duplicate,
// which stampOn relies on.
platform::Result<void> ensureSchemaMigrationsTable(Database& db) {
  auto r = db.UpdatePrepared(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  version INT(10) UNSIGNED NOT NULL,\n"
      "  name VARCHAR(128) NOT NULL DEFAULT '',\n"
      "  applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0,\n"
      "  PRIMARY KEY (version)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
      kTable));
  if (!r) return std::unexpected(r.error());
  return {};
}

platform::Result<std::vector<SchemaMigrationMeta>> listSchemaMigrationsIn(const std::string& dir) {
  std::vector<SchemaMigrationMeta> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder counts as having no scripts; other failures to open it are reported.
    if (errno == ENOENT) return out;
    return platform::fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  closedir(d);
  // readdir promises no order. Sorting by name decides which file wins when two share a number:
  // "0003_a.mysql.sql" is kept and "0003_b.mysql.sql" is skipped.
  std::sort(names.begin(), names.end());
  std::set<int64_t> taken;
  for (const auto& n : names) {
    struct stat st {};
    std::string path = dir + "/" + n;
    // stat follows symbolic links, so a link to a regular file is accepted; entries that cannot be
    // examined are skipped without an error.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t version = 0;
    std::string name;
    // Version 0 is refused because Current and Target use 0 for "none".
    if (!parseMigrationName(n, version, name) || version == 0 || taken.count(version)) continue;
    taken.insert(version);
    out.push_back(SchemaMigrationMeta{version, name, "mysql", n, path});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Version < b.Version; });
  return out;
}

platform::Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations() { return listSchemaMigrationsIn("migrations"); }

platform::Result<std::vector<int64_t>> listAppliedSchemaVersions(Database& db) {
  auto rows = db.GetAllPrepared(fmt::format("SELECT version FROM {} ORDER BY version ASC", kTable));
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  for (const auto& r : *rows) out.push_back(schemaCount(platform::db::column(r, "version")));
  return out;
}

// Without a database this succeeds and does nothing.
platform::Result<void> EnsureSchemaMigrationsReady() {
  auto db = GetDB();
  if (!db) return {};
  if (auto r = ensureSchemaMigrationsTable(*db); !r) return r;
  auto applied = listAppliedSchemaVersions(*db);
  if (!applied) return std::unexpected(applied.error());
  struct stat st {};
  // The baseline needs both an empty table and the install lock. Once a version is recorded,
  // scripts added later are left pending for an administrator and are not stamped as done.
  if (!applied->empty() || stat("cache/install.lock", &st) != 0) return {};
  auto scripts = ListSchemaMigrations();
  if (!scripts) return std::unexpected(scripts.error());
  if (scripts->empty()) return {};
  if (auto r = StampSchemaMigrations(*scripts); !r) return r;
  platform::log::printf("[schema] baseline stamped to {} ({} files)", scripts->back().Version, scripts->size());
  return {};
}

platform::Result<void> StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& list) {
  auto db = GetDB();
  if (!db) return platform::fail(kNoDB);
  return stampOn(*db, list);
}

platform::Result<void> StampAllSchemaMigrationsDB(Database* db) {
  if (db == nullptr) return platform::fail(kNoDB);
  auto scripts = ListSchemaMigrations();
  if (!scripts) return std::unexpected(scripts.error());
  return stampOn(*db, *scripts);
}

platform::Result<SchemaMigrateStatus> GetSchemaMigrateStatus() {
  auto db = GetDB();
  if (!db) return platform::fail(kNoDB);
  return statusOn(*db);
}

// A script goes through reading, prefix replacement, execution and recording before the next one
// starts, and the first failure ends the run. Later scripts may build on earlier ones, so none is
// skipped.
ApplyMigrationsResult ApplyPendingSchemaMigrations() {
  std::lock_guard lk(g_applyMu);
  ApplyMigrationsResult out;
  auto db = GetDB();
  if (!db) {
    out.error = platform::Error(kNoDB);
    return out;
  }
  if (auto r = ensureSchemaMigrationsTable(*db); !r) {
    out.error = r.error();
    return out;
  }
  auto st = statusOn(*db);
  if (!st) {
    out.error = st.error();
    return out;
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& m : st->Pending) {
    std::ifstream in(m.Path, std::ios::binary);
    if (!in) {
      out.error = platform::Error(fmt::format("读取 {}: open {}: {}", m.Filename, m.Path, std::strerror(errno)));
      return out;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // "__PREFIX__" has 10 characters and its replacement 3, so the search resumes just after the
    // inserted text. The replacement is purely textual and also reaches string literals and
    // comments in the script.
    for (size_t at = 0; (at = text.find("__PREFIX__", at)) != std::string::npos; at += 3) text.replace(at, 10, "tl_");
    // A failed script is not recorded and stays pending, so the next run begins again at its first
    // statement. MySQL commits schema changes implicitly, so the statements before the failure may
    // already have taken effect; scripts should be written with that in mind.
    if (auto r = execSchemaSQL(*db, text); !r) {
      out.error = platform::Error(fmt::format("迁移 {:04} ({}) 失败: {}", m.Version, m.Name, r.error().message), r.error());
      return out;
    }
    // Unlike stampOn, a duplicate row is an error here, and the version is then left out of the
    // applied list although its SQL has run.
    auto ins = db->InsertPrepared(fmt::format("INSERT INTO {} (version, name, applied_at) VALUES (?, ?, ?)", kTable),
                                  {m.Version, m.Name, now});
    if (!ins) {
      out.error = platform::Error(fmt::format("记录迁移 {:04} 失败: {}", m.Version, ins.error().message), ins.error());
      return out;
    }
    out.applied.push_back(m.Version);
    platform::log::printf("[schema] applied {:04}_{}", m.Version, m.Name);
  }
  return out;
}

// Text that yields no statements succeeds without taking a connection, so an empty script is still
// recorded as applied.
platform::Result<void> execSchemaSQL(Database& db, std::string_view text) {
  auto stmts = platform::db::splitSQLStatements(text);
  if (stmts.empty()) return {};
  auto pool = db.GetDB();
  if (!pool) return platform::fail("无底层连接");
  // One connection for the whole script, so SET statements reach the statements after them.
  auto session = pool->Acquire();
  if (!session) return std::unexpected(session.error());
  // Stops at the first failing statement, with no rollback here.
  for (const auto& stmt : stmts) {
    if (auto r = session->Exec(stmt); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace core
