#include "monitor/check_log_indexes.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/database.h"
#include "monitor/check_log_tables.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"

namespace monitor {

using platform::Result;
using platform::db::Database;

namespace {

// ER_DUP_KEYNAME: another process built the key between our look-up and our ALTER.
bool isDuplicateKeyError(const platform::Error& e) { return e.message.starts_with("Error 1061 "); }

}  // namespace

Result<void> ensureCheckLogIndexes(Database& db, std::string_view table) {
  if (table == kLegacyCheckLogTable || !isValidCheckLogTableName(table)) return {};
  auto keys = db.GetAllPrepared(fmt::format("SHOW INDEX FROM `{}`", table));
  if (!keys) return std::unexpected(keys.error());
  std::set<std::string, std::less<>> present;
  for (const auto& k : *keys) present.insert(platform::db::toString(k, "Key_name"));
  for (const auto& k : kCheckLogExtraIndexes) {
    if (present.contains(k.name)) continue;
    platform::log::printf("[db] schema patch: building {}.{}", table, k.name);
    auto r = db.UpdatePrepared(fmt::format("ALTER TABLE `{}` ADD KEY {} ({})", table, k.name, k.columns));
    if (!r && !isDuplicateKeyError(r.error())) return std::unexpected(r.error());
    platform::log::printf("[db] schema patch: added {}.{}{}", table, k.name, r ? "" : " (by another process)");
  }
  return {};
}

void BuildMissingCheckLogIndexes(Database& db) {
  auto tables = listCheckLogTables(db);
  if (!tables) {
    platform::log::printf("warn: check log indexes: {}", tables.error().message);
    return;
  }
  // The newest months are the ones read most.
  std::reverse(tables->begin(), tables->end());
  for (const auto& t : *tables) {
    if (auto r = ensureCheckLogIndexes(db, t); !r)
      platform::log::printf("warn: check log indexes: {}: {}", t, r.error().message);
  }
}

void StartCheckLogIndexBuild() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::shared_ptr<Database> db = core::GetDB();
    if (!db) return;
    bool started = platform::thread::startDetached("warn: check log indexes",
                                                   [db] { BuildMissingCheckLogIndexes(*db); });
    if (!started)
      platform::log::printf("warn: check log indexes: {}", "could not start a background thread; tried at the next start");
  });
}

}  // namespace monitor
