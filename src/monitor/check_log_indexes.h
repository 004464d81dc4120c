#pragma once
// Keys the monthly check-log tables carry, and building them on tables made before they existed:
// in the background once the server listens, one table at a time, so that an upgraded server with
// large months does not wait for them.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/db/db.h"
#include "platform/result.h"

namespace monitor {

struct CheckLogIndex {
  std::string_view name;
  std::string_view columns;
};

// One monitor's checks, of any node or of one node, by time.
inline constexpr CheckLogIndex kCheckLogMonitorTimeIndex{"idx_monitor_time", "monitor_id, checked_at"};
inline constexpr CheckLogIndex kCheckLogMonitorNodeTimeIndex{"idx_monitor_node_time",
                                                             "monitor_id, probe_node_id, checked_at"};
// The admin list without a filter and the dashboard's counts of the last day read by time alone.
inline constexpr CheckLogIndex kCheckLogTimeIndex{"idx_checked_at", "checked_at"};
// Up only / down only, newest first: down checks are rare and would otherwise be found by walking
// every row of the month.
inline constexpr CheckLogIndex kCheckLogResultTimeIndex{"idx_is_up_time", "is_up, checked_at"};
inline constexpr std::array<CheckLogIndex, 4> kCheckLogIndexes{kCheckLogMonitorTimeIndex, kCheckLogMonitorNodeTimeIndex,
                                                               kCheckLogTimeIndex, kCheckLogResultTimeIndex};

// How long a key build waits for its table. While an ALTER waits for a table that a reader holds,
// the server queues every later insert and read of that table behind it, and the server's own
// lock_wait_timeout is a day: the checks would stall with it.
inline constexpr std::chrono::seconds kCheckLogKeyLockWait{3};
// Tables given up for a passing failure (in use, connection lost, deadlock) are tried again after
// these pauses, doubling in between.
inline constexpr std::chrono::milliseconds kCheckLogKeyFirstRetry{std::chrono::seconds(5)};
inline constexpr std::chrono::milliseconds kCheckLogKeyMaxRetry{std::chrono::minutes(2)};
// The wait bound also covers the short exclusive lock an ALTER takes at the end of its build, so a
// reader then throws the whole build away. A table that lost its build so doubles its bound for
// the next try, up to this: inserts queue behind a waiting ALTER, so it stays a few seconds.
inline constexpr std::chrono::seconds kCheckLogKeyMaxLockWait{6};

// Adds the keys above that each monthly table lacks, newest table first: all of a table's in one
// statement (one rebuild of the table; the legacy table is left as it is), online, waiting at most
// lockWait (at least a second) for the table. A key that another process added meanwhile counts as
// added. A failure is logged and the next table taken. Returns the tables left for a passing
// failure, newest first.
std::vector<std::string> BuildMissingCheckLogIndexes(platform::db::Database& db,
                                                     std::chrono::seconds lockWait = kCheckLogKeyLockWait);

// BuildMissingCheckLogIndexes in a thread of its own, then the tables it left again and again,
// after a growing pause, until each has its keys or the build is stopped. A table list that fails
// (the database briefly away) is asked for again after the same pauses.
struct CheckLogIndexBuildTiming {
  std::chrono::seconds lockWait = kCheckLogKeyLockWait;
  std::chrono::seconds maxLockWait = kCheckLogKeyMaxLockWait;
  std::chrono::milliseconds firstRetry = kCheckLogKeyFirstRetry;
  std::chrono::milliseconds maxRetry = kCheckLogKeyMaxRetry;
};

class CheckLogIndexBuild {
 public:
  using Timing = CheckLogIndexBuildTiming;
  explicit CheckLogIndexBuild(std::shared_ptr<platform::db::Database> db, Timing timing = {});
  ~CheckLogIndexBuild();  // Stop, waiting for the statement under way
  CheckLogIndexBuild(const CheckLogIndexBuild&) = delete;
  CheckLogIndexBuild& operator=(const CheckLogIndexBuild&) = delete;

  // False when the system refused the thread.
  bool Start();
  // Ends the build before its next statement or at once in a pause. An ALTER still waiting for its
  // table is waited for until its wait bound (plus a second) has passed, by which time it has ended
  // or is building. A key build under way is not cut short (the server would finish it anyway):
  // when it outlasts that the thread is left to end on its own and Stop answers false.
  bool Stop(std::chrono::milliseconds timeout);
  // Every table has been passed without a passing failure left over.
  bool Done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<std::thread> thread_;
};

// Start-up, once the server listens: a CheckLogIndexBuild on GetDB (once per process, and not
// after StopCheckLogIndexBuild). Whether it started one.
bool StartCheckLogIndexBuild();
// Shutdown: stops that build (see CheckLogIndexBuild::Stop), or keeps it from starting.
bool StopCheckLogIndexBuild(std::chrono::milliseconds timeout);

}  // namespace monitor
