#include "monitor/check_log_indexes.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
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
// ER_LOCK_WAIT_TIMEOUT: the table stayed held for the whole wait.
constexpr unsigned kLockWaitTimeout = 1205;
// ER_NO_SUCH_TABLE: dropped (a purge, the admin) since it was listed.
constexpr unsigned kNoSuchTable = 1146;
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

// building: the keys an earlier round or an earlier try (left for a lock wait) set out to add, so
// that one found made meanwhile is told as another process's, and "building" is said once.
Result<void> buildKeys(Database& db, std::string_view table, std::chrono::seconds lockWait,
                       std::vector<CheckLogIndex>& building) {
  if (table == kLegacyCheckLogTable || !isValidCheckLogTableName(table)) return {};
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
    // Every missing key in one statement: each ALTER rebuilds the whole table. Online, so inserts
    // go on during the build; the wait bound keeps them from queueing behind a waiting ALTER.
    std::string sql = fmt::format("ALTER TABLE `{}` WAIT {}", table, std::max<int64_t>(lockWait.count(), 1));
    for (const auto& k : missing) {
      if (!contains(building, k.name)) platform::log::printf("[db] schema patch: building {}.{}", table, k.name);
      fmt::format_to(std::back_inserter(sql), "{} ADD KEY {} ({})", &k == &missing.front() ? "" : ",", k.name, k.columns);
    }
    sql += ", ALGORITHM=INPLACE, LOCK=NONE";
    building = missing;
    auto r = db.UpdatePrepared(sql);
    if (r) {
      for (const auto& k : missing) platform::log::printf("[db] schema patch: added {}.{}", table, k.name);
      building.clear();
      return {};
    }
    if (!platform::db::isServerError(r.error(), kDuplicateKeyName) || round == kBuildRounds)
      return std::unexpected(r.error());
  }
}

// One pass over tables; returns those left for a lock wait timeout. stopped is asked before each.
std::vector<std::string> buildPass(Database& db, const std::vector<std::string>& tables, std::chrono::seconds lockWait,
                                   std::map<std::string, std::vector<CheckLogIndex>>& building,
                                   const std::function<bool()>& stopped) {
  std::vector<std::string> left;
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (stopped && stopped()) {
      left.insert(left.end(), it, tables.end());
      break;
    }
    const std::string& t = *it;
    auto r = buildKeys(db, t, lockWait, building[t]);
    if (r) {
      building.erase(t);
      continue;
    }
    if (platform::db::isServerError(r.error(), kLockWaitTimeout)) {
      platform::log::printf("[db] schema patch: {} is in use; its keys are built later ({})", t, r.error().message);
      left.push_back(t);
      continue;
    }
    building.erase(t);
    if (platform::db::isServerError(r.error(), kNoSuchTable)) continue;
    platform::log::printf("warn: check log indexes: {}: {}", t, r.error().message);
  }
  return left;
}

// Every table, newest first: the newest months are the ones read most.
std::optional<std::vector<std::string>> tablesNewestFirst(Database& db) {
  auto tables = listCheckLogTables(db);
  if (!tables) {
    platform::log::printf("warn: check log indexes: {}", tables.error().message);
    return std::nullopt;
  }
  std::reverse(tables->begin(), tables->end());
  return std::move(*tables);
}

}  // namespace

Result<void> ensureCheckLogIndexes(Database& db, std::string_view table, std::chrono::seconds lockWait) {
  std::vector<CheckLogIndex> building;
  return buildKeys(db, table, lockWait, building);
}

std::vector<std::string> BuildMissingCheckLogIndexes(Database& db, std::chrono::seconds lockWait) {
  auto tables = tablesNewestFirst(db);
  if (!tables) return {};
  std::map<std::string, std::vector<CheckLogIndex>> building;
  return buildPass(db, *tables, lockWait, building, {});
}

struct CheckLogIndexBuild::State {
  std::shared_ptr<Database> db;
  Timing timing;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool running = false;
  bool done = false;

  bool stopped() const {
    std::lock_guard lk(mu);
    return stop;
  }

  // False when stopped during the pause.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stop; });
  }

  void run() {
    auto tables = tablesNewestFirst(*db);
    if (!tables) return;
    std::map<std::string, std::vector<CheckLogIndex>> building;
    auto isStopped = [this] { return stopped(); };
    auto left = buildPass(*db, *tables, timing.lockWait, building, isStopped);
    auto wait = std::max(timing.firstRetry, std::chrono::milliseconds(1));
    while (!left.empty()) {
      if (stopped()) return;
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
      platform::log::printf("[db] schema patch: {} check log table(s) left; trying again in {} s", left.size(),
                            seconds);
      if (!pause(wait)) return;
      left = buildPass(*db, left, timing.lockWait, building, isStopped);
      wait = std::min(wait * 2, std::max(timing.maxRetry, wait));
    }
    if (stopped()) return;
    std::lock_guard lk(mu);
    done = true;
  }
};

CheckLogIndexBuild::CheckLogIndexBuild(std::shared_ptr<Database> db, Timing timing)
    : state_(std::make_shared<State>()) {
  state_->db = std::move(db);
  state_->timing = timing;
}

CheckLogIndexBuild::~CheckLogIndexBuild() { Stop(std::chrono::milliseconds::max()); }

bool CheckLogIndexBuild::Start() {
  {
    std::lock_guard lk(state_->mu);
    if (thread_ || state_->stop || !state_->db) return false;
    state_->running = true;
  }
  // The thread owns the state with us: a stop that times out leaves it running on its own.
  thread_ = platform::thread::tryStart([st = state_] {
    platform::thread::callLogged("warn: check log indexes", [&] { st->run(); });
    std::lock_guard lk(st->mu);
    st->running = false;
    st->cv.notify_all();
  });
  if (!thread_) {
    std::lock_guard lk(state_->mu);
    state_->running = false;
    return false;
  }
  return true;
}

bool CheckLogIndexBuild::Stop(std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
  auto ended = [&] { return !state_->running; };
  bool ok = timeout == std::chrono::milliseconds::max() ? (state_->cv.wait(lk, ended), true)
                                                          : state_->cv.wait_for(lk, timeout, ended);
  lk.unlock();
  if (thread_ && thread_->joinable()) {
    if (ok) thread_->join();
    else thread_->detach();
  }
  return ok;
}

bool CheckLogIndexBuild::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

namespace {

std::mutex processBuildMu;
CheckLogIndexBuild* processBuild = nullptr;  // never freed: a stop that times out leaves its thread running

}  // namespace

void StartCheckLogIndexBuild() {
  std::lock_guard lk(processBuildMu);
  if (processBuild != nullptr) return;
  std::shared_ptr<Database> db = core::GetDB();
  if (!db) return;
  processBuild = new CheckLogIndexBuild(std::move(db));
  if (!processBuild->Start())
    platform::log::printf("warn: check log indexes: {}",
                          "could not start a background thread; tried at the next start");
}

bool StopCheckLogIndexBuild(std::chrono::milliseconds timeout) {
  std::lock_guard lk(processBuildMu);
  if (processBuild == nullptr) return true;
  bool ok = processBuild->Stop(timeout);
  if (!ok)
    platform::log::printf("[db] schema patch: {}", "a key build is under way at shutdown; the database finishes it");
  return ok;
}

}  // namespace monitor
