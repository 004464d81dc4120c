/*
 * Opens MySQL pools, brings the schema up to date and holds the one database shared by the
 * process. InitDB and OpenMySQL differ in their pool options but share the same path of open, ping
 * and patch; InitDB then also publishes the result. Access to the shared pointer goes through a
 * reader/writer lock, and callers receive their own shared_ptr copy. The patches check what exists
 * before changing it, so they can run at every opening.
 */
#include "core/database.h"

#include <array>
#include <shared_mutex>

#include "platform/db/column_exists.h"
#include "platform/log/log.h"

namespace core {

namespace {

// Guards the g_db pointer, not the database behind it; it is held just long enough to copy, set or
// swap the pointer.
std::shared_mutex g_dbMu;
std::shared_ptr<Database> g_db;

// For " 3306\n" b is 1 and e is 4, so four characters from index 1 remain: "3306".
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Tests for empty only, so a caller that wants blanks to count as missing trims first.
std::string orDefault(std::string v, const char* dflt) { return v.empty() ? dflt : v; }

// On a failed ping or patch the caller gets just an error and no handle, so the pool has to be
// closed here. A database is handed out only after its patches succeeded.
platform::Result<std::shared_ptr<Database>> openAndPatch(const platform::db::Options& opts) {
  auto pool = platform::db::Pool::Open(opts);
  if (!pool) return std::unexpected(pool.error());
  if (auto p = (*pool)->Ping(); !p) {
    (*pool)->Close();
    return platform::wrap("mysql ping", p.error());
  }
  auto db = std::make_shared<platform::db::MySQLDatabase>(*pool);
  if (auto r = applySchemaPatches(*db); !r) {
    (*pool)->Close();
    return platform::wrap("schema patch", r.error());
  }
  return std::shared_ptr<Database>(db);
}

// Keeps a failed query apart from a count of 0, which the callers take as "table missing".
platform::Result<int64_t> countOf(Database& db, std::string_view sql, const platform::db::Args& args = {}) {
  auto v = db.GetOnePrepared(sql, args);
  if (!v) return std::unexpected(v.error());
  return schemaCount(*v);
}

struct ColumnPatch {
  const char* table;
  const char* column;
  const char* definition;
};

// The order matters: last_down_alert_at is placed AFTER down_alert_count, which the entry before
// it may have just added, and MySQL rejects AFTER with an unknown column.
constexpr std::array<ColumnPatch, 3> kProbeNodePatches = {{
    {"tl_monitor_probe_nodes", "down_alert_count",
     "down_alert_count INT(11) NOT NULL DEFAULT 0 COMMENT '当前故障期该节点已发 down 次数' AFTER consecutive_failures"},
    {"tl_monitor_probe_nodes", "last_down_alert_at",
     "last_down_alert_at INT(11) NOT NULL DEFAULT 0 COMMENT '该节点上次 down/提醒 Unix 时间' AFTER down_alert_count"},
    {"tl_alert_events", "probe_node_id",
     "probe_node_id VARCHAR(64) NOT NULL DEFAULT '' COMMENT '触发告警的探测节点，空=历史单节点' AFTER monitor_id"},
}};

}  // namespace

platform::db::Options initDBOptions(const DatabaseConfig& s) {
  platform::db::Options o;
  o.host = s.host;
  o.port = s.port;
  o.user = s.user;
  o.password = s.password;
  o.database = s.database;
  o.charset = s.charset;
  o.collation = orDefault(trimmed(s.collation), "utf8mb4_unicode_ci");
  // The limit of 1048576 is applied in 64 bits before the cast, so a saved 5000000000 cannot wrap
  // when narrowed to int.
  o.maxOpen = s.max_open_conns > 0 ? static_cast<int>(std::min<int64_t>(s.max_open_conns, 1 << 20)) : 30;
  o.maxIdle = s.max_idle_conns > 0 ? static_cast<int>(std::min<int64_t>(s.max_idle_conns, 1 << 20)) : 10;
  o.maxLifetime = std::chrono::seconds(300);
  o.maxIdleTime = std::chrono::seconds(60);
  return o;
}

platform::db::Options openMySQLOptions(const DatabaseConfig& s) {
  platform::db::Options o;
  // These connections follow settings anyone may post to the open wizard: a server of
  // their choosing must not get the password in clear (mysql_clear_password, dialog).
  o.allowedAuthPlugins = "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";
  o.host = orDefault(trimmed(s.host), "127.0.0.1");
  o.port = orDefault(trimmed(s.port), "3306");
  // User, password and database name are passed on untrimmed, so a space that belongs to a
  // password survives.
  o.user = s.user;
  o.password = s.password;
  o.database = s.database;
  o.charset = orDefault(trimmed(s.charset), "utf8mb4");
  o.collation = orDefault(trimmed(s.collation), "utf8mb4_unicode_ci");
  o.maxOpen = 5;
  o.maxIdle = 2;
  o.maxLifetime = std::chrono::seconds(60);
  o.maxIdleTime = std::chrono::seconds(0);
  return o;
}

platform::Result<std::shared_ptr<Database>> InitDB(const Config* cfg) {
  if (cfg == nullptr) return platform::fail("config nil");
  const DatabaseConfig& s = cfg->database;
  auto db = openAndPatch(initDBOptions(s));
  if (!db) return db;
  // Reached only after ping and patches succeeded; a failed InitDB leaves the earlier process-wide
  // database in place.
  setProcessDB(*db);
  platform::log::printf("[db] MySQL 已连接 {}:{}/{}", s.host, s.port, s.database);
  return db;
}

platform::Result<std::shared_ptr<Database>> OpenMySQL(const Config* cfg) {
  if (cfg == nullptr) return platform::fail("config nil");
  return openAndPatch(openMySQLOptions(cfg->database));
}

// The returned copy keeps the object alive after CloseDB, but not open, so holders should not keep
// it across a shutdown.
std::shared_ptr<Database> GetDB() {
  std::shared_lock lk(g_dbMu);
  return g_db;
}

void setProcessDB(std::shared_ptr<Database> db) {
  std::unique_lock lk(g_dbMu);
  g_db = std::move(db);
}

platform::Result<void> CloseDB() {
  std::shared_ptr<Database> db;
  {
    std::unique_lock lk(g_dbMu);
    // Takes the pointer out under the lock and closes it after the lock is released, so a slow
    // close does not hold up GetDB. A second call finds null and succeeds.
    db.swap(g_db);
  }
  if (!db) return {};
  return db->Close();
}

// Stops at the first error. MySQL commits each schema change at once, so earlier steps stay
// applied, and the next opening skips them through the existence checks.
platform::Result<void> applySchemaPatches(Database& db) {
  auto users = countOf(db,
                       "SELECT COUNT(*) FROM information_schema.tables"
                       " WHERE table_schema = DATABASE() AND table_name = 'tl_users'");
  if (!users) return std::unexpected(users.error());
  // Without tl_users there is nothing to patch yet, which counts as success, so an empty database
  // can still be opened.
  if (*users == 0) return {};

  auto col = platform::db::columnExists(db, "tl_users", "alert_detail_password");
  if (!col) return std::unexpected(col.error());
  if (!*col) {
    auto r = db.UpdatePrepared(
        "ALTER TABLE tl_users\nADD COLUMN alert_detail_password VARCHAR(255) NOT NULL DEFAULT '' "
        "COMMENT '告警/分享详情页访问密码(bcrypt)，空=不限制' AFTER notify_on_recovery");
    if (!r) return std::unexpected(r.error());
    platform::log::printf("[db] schema patch: added tl_users.alert_detail_password");
  }
  if (auto r = ensureAnnouncementsTable(db); !r) return r;
  return applyProbeNodeAlertSchemaPatches(db);
}

// Each column is checked on its own, so a database that got only the first of the three receives
// the other two.
platform::Result<void> applyProbeNodeAlertSchemaPatches(Database& db) {
  for (const auto& p : kProbeNodePatches) {
    auto has = platform::db::columnExists(db, p.table, p.column);
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    // Table and definition are fixed texts of this file, never outside input.
    auto r = db.UpdatePrepared(fmt::format("ALTER TABLE {}\nADD COLUMN {}", p.table, p.definition));
    if (!r) return std::unexpected(r.error());
    platform::log::printf("[db] schema patch: added {}.{}", p.table, p.column);
  }
  return {};
}

platform::Result<void> ensureAnnouncementsTable(Database& db) {
  auto n = countOf(db,
                   "SELECT COUNT(*) FROM information_schema.tables"
                   " WHERE table_schema = DATABASE() AND table_name = 'tl_announcements'");
  if (!n) return std::unexpected(n.error());
  // Returning here keeps the log line below to runs that found the table missing.
  if (*n > 0) return {};
  // IF NOT EXISTS covers another process creating the table between the count and this statement.
  // The body column is nullable, as MySQL takes no literal default for TEXT types.
  auto r = db.UpdatePrepared(
      "CREATE TABLE IF NOT EXISTS tl_announcements (\n"
      "  id BIGINT(20) NOT NULL AUTO_INCREMENT,\n"
      "  show_in_nav TINYINT(1) NOT NULL DEFAULT 0,\n"
      "  nav_text_color VARCHAR(32) NOT NULL DEFAULT '',\n"
      "  sort_order INT(11) NOT NULL DEFAULT 0,\n"
      "  status INT(11) NOT NULL DEFAULT 0,\n"
      "  title VARCHAR(255) NOT NULL DEFAULT '',\n"
      "  body MEDIUMTEXT NULL,\n"
      "  published_at INT(11) NOT NULL DEFAULT 0,\n"
      "  created_at INT(11) NOT NULL DEFAULT 0,\n"
      "  updated_at INT(11) NOT NULL DEFAULT 0,\n"
      "  created_by BIGINT(20) NOT NULL DEFAULT 0,\n"
      "  PRIMARY KEY (id),\n"
      "  KEY idx_tl_announce_nav (show_in_nav, status, sort_order),\n"
      "  KEY idx_tl_announce_pub (status, published_at)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  if (!r) return std::unexpected(r.error());
  platform::log::printf("[db] schema patch: created tl_announcements");
  return {};
}

}  // namespace core
