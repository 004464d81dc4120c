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

using Clock = std::chrono::steady_clock;
using platform::db::isServerError;

// Look-up and build again while another process keeps adding keys to the same table, but not forever.
constexpr int kBuildRounds = 3;

// Failures that pass with time: the table held by a reader, a deadlock with another statement,
// more writes during the build than the online log holds, the connection lost or refused.
bool passes(const platform::Error& e) {
  namespace db = platform::db;
  return isServerError(e, db::kErrLockWaitTimeout) || isServerError(e, db::kErrDeadlock) ||
         isServerError(e, db::kErrOnlineLogTooBig) || db::isConnectionError(e);
}

// One table's build across tries.
struct TableBuild {
  // The keys an earlier round or an earlier try set out to add, so that one found made meanwhile
  // is told as another process's, and "building" is said once.
  std::vector<CheckLogIndex> building;
  std::chrono::seconds lockWait;
};

// What a pass asks of the build running it; a single pass leaves both empty.
struct PassControl {
  std::function<bool()> stopped;
  // An ALTER starts, with the moment its wait for the table ends at the latest, or ends (nullopt).
  std::function<void(std::optional<Clock::time_point>)> altering;
};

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

// alterTook: how long the last ALTER ran.
Result<void> buildKeys(Database& db, std::string_view table, TableBuild& tb, const PassControl& ctl,
                       Clock::duration& alterTook) {
  if (table == kLegacyCheckLogTable || !isValidCheckLogTableName(table)) return {};
  auto& building = tb.building;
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
    std::string sql = fmt::format("ALTER TABLE `{}` WAIT {}", table, tb.lockWait.count());
    for (const auto& k : missing) {
      if (!contains(building, k.name)) platform::log::printf("[db] schema patch: building {}.{}", table, k.name);
      fmt::format_to(std::back_inserter(sql), "{} ADD KEY {} ({})", &k == &missing.front() ? "" : ",", k.name, k.columns);
    }
    sql += ", ALGORITHM=INPLACE, LOCK=NONE";
    building = missing;
    const auto started = Clock::now();
    if (ctl.altering) ctl.altering(started + tb.lockWait);
    auto r = db.UpdatePrepared(sql);
    alterTook = Clock::now() - started;
    if (ctl.altering) ctl.altering(std::nullopt);
    if (r) {
      for (const auto& k : missing) platform::log::printf("[db] schema patch: added {}.{}", table, k.name);
      building.clear();
      return {};
    }
    if (!isServerError(r.error(), platform::db::kErrDupKeyName) || round == kBuildRounds)
      return std::unexpected(r.error());
  }
}

// One pass over tables; returns those left for a passing failure. stopped is asked before each.
std::vector<std::string> buildPass(Database& db, const std::vector<std::string>& tables,
                                   const CheckLogIndexBuildTiming& timing, std::map<std::string, TableBuild>& builds,
                                   const PassControl& ctl) {
  std::vector<std::string> left;
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (ctl.stopped && ctl.stopped()) {
      left.insert(left.end(), it, tables.end());
      break;
    }
    const std::string& t = *it;
    // WAIT 0 would give up at once, before a reader of a moment lets go.
    TableBuild& tb =
        builds.try_emplace(t, TableBuild{{}, std::max(timing.lockWait, std::chrono::seconds(1))}).first->second;
    Clock::duration took{};
    auto r = buildKeys(db, t, tb, ctl, took);
    if (r) {
      builds.erase(t);
      continue;
    }
    const platform::Error& e = r.error();
    if (passes(e)) {
      if (!isServerError(e, platform::db::kErrLockWaitTimeout)) {
        platform::log::printf("[db] schema patch: {}: {}; its keys are built later", t, e.message);
      } else if (took * 2 > tb.lockWait * 3) {
        // Clearly past the wait at its start: the build ran and could not swap its keys in. With
        // the same bound a month read often enough would be rebuilt again and again.
        const auto next = std::min(tb.lockWait * 2, std::max(timing.maxLockWait, tb.lockWait));
        platform::log::printf(
            "[db] schema patch: {} was in use when its keys were done; {:.1f} s of building lost; the next try "
            "waits up to {} s for it",
            t, std::chrono::duration<double>(took).count(), next.count());
        tb.lockWait = next;
      } else {
        platform::log::printf("[db] schema patch: {} is in use; its keys are built later ({})", t, e.message);
      }
      left.push_back(t);
      continue;
    }
    builds.erase(t);
    if (isServerError(e, platform::db::kErrNoSuchTable)) continue;
    platform::log::printf("warn: check log indexes: {}: {}", t, e.message);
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

// Past the bound of an ALTER's wait, Stop gives it this long to come back.
constexpr std::chrono::seconds kStopMargin{1};

}  // namespace

std::vector<std::string> BuildMissingCheckLogIndexes(Database& db, std::chrono::seconds lockWait) {
  auto tables = tablesNewestFirst(db);
  if (!tables) return {};
  std::map<std::string, TableBuild> builds;
  return buildPass(db, *tables, {.lockWait = lockWait}, builds, {});
}

struct CheckLogIndexBuild::State {
  std::shared_ptr<Database> db;
  Timing timing;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool running = false;
  bool done = false;
  // While an ALTER runs: when its wait for the table ends at the latest.
  std::optional<Clock::time_point> alterWaitEnds;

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
    const PassControl ctl{
        .stopped = [this] { return stopped(); },
        .altering =
            [this](std::optional<Clock::time_point> waitEnds) {
              std::lock_guard lk(mu);
              alterWaitEnds = waitEnds;
            },
    };
    const auto firstWait = std::max(timing.firstRetry, std::chrono::milliseconds(1));
    auto wait = firstWait;
    auto grow = [&] { wait = std::min(wait * 2, std::max(timing.maxRetry, wait)); };
    auto seconds = [&] { return std::chrono::ceil<std::chrono::seconds>(wait).count(); };

    std::optional<std::vector<std::string>> tables;
    while (!(tables = tablesNewestFirst(*db))) {
      if (stopped()) return;
      platform::log::printf("[db] schema patch: check log tables not listed; trying again in {} s", seconds());
      if (!pause(wait)) return;
      grow();
    }
    std::map<std::string, TableBuild> builds;
    auto left = buildPass(*db, *tables, timing, builds, ctl);
    wait = firstWait;
    while (!left.empty()) {
      if (stopped()) return;
      platform::log::printf("[db] schema patch: {} check log table(s) left; trying again in {} s", left.size(),
                            seconds());
      if (!pause(wait)) return;
      left = buildPass(*db, left, timing, builds, ctl);
      grow();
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
  if (timeout == std::chrono::milliseconds::max()) {
    state_->cv.wait(lk, [&] { return !state_->running; });
  } else {
    // An ALTER that merely waits for its table ends with a lock wait timeout by its bound: worth
    // the wait, where a build under way is not. Asked anew, as an ALTER may start meanwhile.
    const auto asked = Clock::now() + timeout;
    auto until = [&] {
      return state_->alterWaitEnds ? std::max(asked, *state_->alterWaitEnds + kStopMargin) : asked;
    };
    while (state_->running && Clock::now() < until()) state_->cv.wait_until(lk, until());
  }
  const bool ok = !state_->running;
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
// Shutdown came first (a signal before the server listened): no build starts after it.
bool processBuildStopped = false;

}  // namespace

bool StartCheckLogIndexBuild() {
  std::lock_guard lk(processBuildMu);
  if (processBuild != nullptr || processBuildStopped) return false;
  std::shared_ptr<Database> db = core::GetDB();
  if (!db) return false;
  processBuild = new CheckLogIndexBuild(std::move(db));
  if (processBuild->Start()) return true;
  platform::log::printf("warn: check log indexes: {}", "could not start a background thread; tried at the next start");
  return false;
}

bool StopCheckLogIndexBuild(std::chrono::milliseconds timeout) {
  std::lock_guard lk(processBuildMu);
  processBuildStopped = true;
  if (processBuild == nullptr) return true;
  bool ok = processBuild->Stop(timeout);
  if (!ok)
    platform::log::printf("[db] schema patch: {}", "a key build is under way at shutdown; the database finishes it");
  return ok;
}

}  // namespace monitor
