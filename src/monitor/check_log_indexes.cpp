#include "monitor/check_log_indexes.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "monitor/check_log_tables.h"
#include "platform/db/server_error.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"

namespace monitor {

using platform::Result;
using platform::db::Database;

namespace {

// ER_DUP_KEYNAME: another process built a key between our look-up and our ALTER.
constexpr unsigned kDuplicateKeyName = 1061;
// Look-up and build again while another process keeps adding keys to the same table, but not forever.
constexpr int kBuildRounds = 3;

Result<std::set<std::string, std::less<>>> keyNames(Database& db, std::string_view table) {
  auto keys = db.GetAllPrepared(fmt::format("SHOW INDEX FROM `{}`", table));
  if (!keys) return std::unexpected(keys.error());
  std::set<std::string, std::less<>> names;
  for (const auto& k : *keys) names.insert(platform::db::toString(k, "Key_name"));
  return names;
}

bool contains(const std::vector<CheckLogIndex>& keys, std::string_view name) {
  return std::ranges::any_of(keys, [&](const CheckLogIndex& k) { return k.name == name; });
}

}  // namespace

Result<void> ensureCheckLogIndexes(Database& db, std::string_view table) {
  if (table == kLegacyCheckLogTable || !isValidCheckLogTableName(table)) return {};
  std::vector<CheckLogIndex> building;
  for (int round = 1;; ++round) {
    auto present = keyNames(db, table);
    if (!present) return std::unexpected(present.error());
    std::vector<CheckLogIndex> missing;
    for (const auto& k : kCheckLogIndexes) {
      if (!present->contains(k.name)) missing.push_back(k);
      else if (contains(building, k.name))
        platform::log::printf("[db] schema patch: added {}.{} (by another process)", table, k.name);
    }
    if (missing.empty()) return {};
    // Every missing key in one statement: each ALTER rebuilds the whole table.
    std::string sql = fmt::format("ALTER TABLE `{}`", table);
    for (const auto& k : missing) {
      if (!contains(building, k.name)) platform::log::printf("[db] schema patch: building {}.{}", table, k.name);
      fmt::format_to(std::back_inserter(sql), "{} ADD KEY {} ({})", &k == &missing.front() ? "" : ",", k.name, k.columns);
    }
    auto r = db.UpdatePrepared(sql);
    if (r) {
      for (const auto& k : missing) platform::log::printf("[db] schema patch: added {}.{}", table, k.name);
      return {};
    }
    if (!platform::db::isServerError(r.error(), kDuplicateKeyName) || round == kBuildRounds)
      return std::unexpected(r.error());
    building = std::move(missing);
  }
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
