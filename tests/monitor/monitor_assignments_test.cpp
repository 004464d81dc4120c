#include "monitor/monitor_assignments.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "monitor/probe_nodes.h"
#include "support/test_db.h"

namespace {

using platform::db::Row;
using platform::db::toInt64;
using platform::db::toString;
using V = std::vector<std::string>;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

class AssignmentsTest : public testsupport::SchemaDBTest {
 protected:
  int64_t addUser(const std::string& name, int status = 1) {
    auto id = db().InsertPrepared(
        "INSERT INTO tl_users (username, email, status, alert_email, alert_enabled, notify_on_recovery) VALUES (?, ?, "
        "?, 'alerts@example.com', 1, 0)",
        {name, name + "@example.com", status});
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }
  int64_t addMonitor(int64_t user, int status = 1, std::string node = "local", int64_t next = 0, int interval = 300) {
    auto id = db().InsertPrepared(
        "INSERT INTO tl_monitors (user_id, name, url, interval_sec, probe_node_id, probe_region_code, status, "
        "next_check_at, created_at, updated_at) VALUES (?, 'm', 'https://example.com', ?, ?, 'default', ?, ?, 1, 1)",
        {user, interval, node, status, next});
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }
  void addAssignment(int64_t monitor, const std::string& node, int64_t next) {
    auto r = db().InsertPrepared(
        "INSERT INTO tl_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, next_check_at) VALUES (?, "
        "?, 'default', ?)",
        {monitor, node, next});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  Row monitorRow(int64_t id) {
    auto r = db().GetRowPrepared("SELECT * FROM tl_monitors WHERE id = ?", {id});
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : Row{};
  }
  Row assignmentRow(int64_t id, const std::string& node = "local") {
    auto r = db().GetRowPrepared("SELECT * FROM tl_monitor_probe_nodes WHERE monitor_id = ? AND probe_node_id = ?",
                                 {id, node});
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : Row{};
  }
  int64_t assignmentCount(int64_t id) {
    return toInt64(*db().GetOnePrepared("SELECT COUNT(*) FROM tl_monitor_probe_nodes WHERE monitor_id = ?", {id}));
  }
};

TEST(ProbeNodeSelection, NormalisesToTheLocalNode) {
  EXPECT_EQ(monitor::ResolveMonitorProbeNodeSelection({"local", "  local ", ""}), V{"local"});
  EXPECT_EQ(monitor::ResolveMonitorProbeNodeSelection({}), V{"local"});
  EXPECT_EQ(monitor::normalizeProbeNodeIDList({" b", "a", "b", "", "B"}), (V{"B", "a", "b"}));
}

TEST(ProbeNodeSelection, RandomOffsetsStayInsideTheInterval) {
  EXPECT_EQ(monitor::randomInt63n(0), 0);
  EXPECT_EQ(monitor::randomInt63n(1), 0);
  EXPECT_EQ(monitor::randomInt63n(-7), 0);
  for (int i = 0; i < 200; ++i) {
    int64_t v = monitor::StaggeredNextCheckAt(1000, 600);
    EXPECT_GE(v, 1000);
    EXPECT_LT(v, 1600);
    v = monitor::StaggeredNextCheckAt(1000, 0);
    EXPECT_GE(v, 1000);
    EXPECT_LT(v, 1300);
  }
}

TEST_F(AssignmentsTest, ResolveKeepsOnlyTheLocalNode) {
  for (const V& ids : {V{"eu-1", "us-2"}, V{"LOCAL"}, V{}, V{"local", "eu-1"}}) {
    auto r = monitor::ResolveMonitorProbeNodes(db(), ids);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].ProbeNodeID, "local");
    EXPECT_EQ((*r)[0].ProbeRegionCode, "default");
    EXPECT_EQ((*r)[0].MonitorID, 0);
  }
}

TEST_F(AssignmentsTest, SaveCreatesStaggeredRowKeepsStateAndDropsUnchosenNodes) {
  const int64_t user = addUser("u");
  const int64_t m = addMonitor(user, 1, "");
  const int64_t t = now();
  ASSERT_TRUE(monitor::SaveMonitorProbeNodes(db(), m, {"local"}, 600, t).has_value());
  Row a = assignmentRow(m);
  EXPECT_GE(toInt64(a, "next_check_at"), t);
  EXPECT_LT(toInt64(a, "next_check_at"), t + 600);
  EXPECT_EQ(toString(a, "probe_region_code"), "default");
  EXPECT_EQ(toString(monitorRow(m), "probe_node_id"), "local");
  EXPECT_EQ(toString(monitorRow(m), "probe_region_code"), "default");

  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_monitor_probe_nodes SET current_state = 2, consecutive_failures = 4 "
                                  "WHERE monitor_id = ?",
                                  {m})
                  .has_value());
  addAssignment(m, "old-node", 5);
  ASSERT_TRUE(monitor::SaveMonitorProbeNodes(db(), m, {" local "}, 0, t + 50).has_value());
  a = assignmentRow(m);
  EXPECT_EQ(toInt64(a, "current_state"), 2);
  EXPECT_EQ(toInt64(a, "consecutive_failures"), 4);
  EXPECT_EQ(assignmentCount(m), 1);

  const int64_t m2 = addMonitor(user);
  ASSERT_TRUE(monitor::SaveMonitorProbeNodes(db(), m2, {}, 0, t).has_value());
  EXPECT_GE(toInt64(assignmentRow(m2), "next_check_at"), t);
  EXPECT_LT(toInt64(assignmentRow(m2), "next_check_at"), t + 300);
}

TEST_F(AssignmentsTest, ConcurrentSavesOfOneMonitorLeaveOneRow) {
  const int64_t m = addMonitor(addUser("u"));
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ok[i] = monitor::SaveMonitorProbeNodes(db(), m, {"local"}, 300, now()) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
  EXPECT_EQ(assignmentCount(m), 1);
}

TEST_F(AssignmentsTest, DownThreeTimesThenUpFollowsIntoTheMonitorRow) {
  const int64_t m = addMonitor(addUser("u"));
  const int64_t t0 = 1'800'000'000;
  struct Step {
    bool up;
    int prev, next;
    int64_t failures;
    int monitorState;
    const char* lastError;
  } steps[] = {
      {false, 0, 2, 1, 2, "local"},
      {false, 2, 2, 2, 2, "local"},
      {false, 2, 2, 3, 2, "local"},
      {true, 2, 1, 0, 1, ""},
  };
  int i = 0;
  for (const auto& s : steps) {
    const int64_t at = t0 + 300 * i;
    if (i == 1) {
      // What the alert step records after the first down alert.
      ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_monitor_probe_nodes SET down_alert_count = 1, last_down_alert_at = ? "
                                      "WHERE monitor_id = ?",
                                      {at - 300, m})
                      .has_value());
      ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_monitors SET down_alert_count = 3, last_down_alert_at = 9 WHERE id = ?",
                                      {m})
                      .has_value());
    }
    auto out = monitor::ApplyMonitorProbeNodeReport(db(), m, "local", "default", 300, s.up, s.up ? 200 : 503, 12 + i,
                                                    at);
    ASSERT_FALSE(out.err) << out.err->message;
    EXPECT_EQ(out.PrevState, s.prev) << i;
    EXPECT_EQ(out.NewState, s.next) << i;
    Row a = assignmentRow(m);
    EXPECT_EQ(toInt64(a, "consecutive_failures"), s.failures) << i;
    EXPECT_EQ(toInt64(a, "next_check_at"), at + 300) << i;
    EXPECT_EQ(toInt64(a, "last_checked_at"), at) << i;
    Row mon = monitorRow(m);
    EXPECT_EQ(toInt64(mon, "current_state"), s.monitorState) << i;
    EXPECT_EQ(toInt64(mon, "consecutive_failures"), s.failures) << i;
    EXPECT_EQ(toString(mon, "last_error"), s.lastError) << i;
    EXPECT_EQ(toInt64(mon, "last_status_code"), s.up ? 200 : 503) << i;
    EXPECT_EQ(toInt64(mon, "last_response_ms"), 12 + i) << i;
    EXPECT_EQ(toInt64(mon, "last_checked_at"), at) << i;
    EXPECT_EQ(toInt64(mon, "next_check_at"), at + 300) << i;
    if (i == 2) {
      EXPECT_EQ(out.PrevDownAlertCount, 1);
      EXPECT_EQ(out.PrevLastDownAlertAt, t0);
      EXPECT_EQ(toInt64(a, "down_alert_count"), 1);  // kept while down
      EXPECT_EQ(toInt64(mon, "down_alert_count"), 3);
    }
    if (s.up) {
      EXPECT_EQ(toInt64(a, "down_alert_count"), 0);
      EXPECT_EQ(toInt64(a, "last_down_alert_at"), 0);
      EXPECT_EQ(toInt64(mon, "down_alert_count"), 0);
      EXPECT_EQ(toInt64(mon, "last_down_alert_at"), 0);
    }
    ++i;
  }
}

TEST_F(AssignmentsTest, TwoNodesAggregateIntoTheMonitor) {
  const int64_t m = addMonitor(addUser("u"));
  ASSERT_TRUE(monitor::SaveMonitorProbeNodes(db(), m, {"local"}, 300, 1000).has_value());
  addAssignment(m, "eu-1", 0);
  const int64_t t = 1'800'000'000;
  // eu-1 has no row of its own in the registry; a region code is all it has.
  ASSERT_FALSE(monitor::ApplyMonitorProbeNodeReport(db(), m, "local", "default", 300, true, 200, 10, t).err);
  ASSERT_FALSE(monitor::ApplyMonitorProbeNodeReport(db(), m, "eu-1", "eu", 60, false, 0, 20, t + 5).err);
  ASSERT_FALSE(monitor::ApplyMonitorProbeNodeReport(db(), m, "eu-1", "eu", 60, false, 0, 20, t + 65).err);
  Row mon = monitorRow(m);
  EXPECT_EQ(toInt64(mon, "current_state"), 2);
  EXPECT_EQ(toInt64(mon, "consecutive_failures"), 2);
  EXPECT_EQ(toInt64(mon, "last_status_code"), 0);  // eu-1 checked last
  EXPECT_EQ(toString(mon, "last_error"), "eu-1");
  EXPECT_EQ(toInt64(mon, "next_check_at"), t + 125);  // eu-1 is due before local
  EXPECT_EQ(toString(mon, "probe_node_id"), "multi");
  EXPECT_EQ(toString(mon, "probe_region_code"), "multi");
  EXPECT_EQ(toString(assignmentRow(m, "eu-1"), "probe_region_code"), "eu");

  auto ids = monitor::ListMonitorProbeNodeIDs(db(), m);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (V{"eu-1", "local"}));
  auto list = monitor::ListMonitorProbeAssignments(db(), m);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ProbeNodeID, "eu-1");
  EXPECT_EQ((*list)[0].ConsecutiveFailures, 2);
  EXPECT_EQ((*list)[0].CurrentState, 2);
  EXPECT_EQ((*list)[1].LastStatusCode, 200);
  EXPECT_EQ((*list)[1].MonitorID, m);
}

TEST_F(AssignmentsTest, MonitorWithoutRowsReadsAsLocal) {
  const int64_t m = addMonitor(addUser("u"), 1, "multi");
  auto ids = monitor::ListMonitorProbeNodeIDs(db(), m);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, V{"local"});
  auto missing = monitor::ListMonitorProbeNodeIDs(db(), 999999);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, V{"local"});
  auto list = monitor::ListMonitorProbeAssignments(db(), m);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ProbeNodeID, "local");
  EXPECT_EQ((*list)[0].MonitorID, 0);
}

TEST_F(AssignmentsTest, DueQueryTakesLongestOverdueFirstUpToTheBatch) {
  const int64_t active = addUser("active");
  const int64_t disabled = addUser("disabled", 0);
  const int64_t t = now();
  std::vector<int64_t> due;
  for (int i = 0; i < 5; ++i) {
    int64_t m = addMonitor(active);
    addAssignment(m, "local", t - 100 * (i + 1));  // later monitors are more overdue
    due.push_back(m);
  }
  const int64_t future = addMonitor(active);
  addAssignment(future, "local", t + 3600);
  const int64_t paused = addMonitor(active, 2);
  addAssignment(paused, "local", t - 10000);
  const int64_t deleted = addMonitor(active, 0);
  addAssignment(deleted, "local", t - 10000);
  const int64_t ofDisabled = addMonitor(disabled);
  addAssignment(ofDisabled, "local", t - 10000);
  const int64_t otherNode = addMonitor(active);
  addAssignment(otherNode, "eu-1", t - 10000);

  auto rows = monitor::ListDueMonitorRowsForProbeNode(db(), "  ", t, 3);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(toInt64((*rows)[0], "id"), due[4]);
  EXPECT_EQ(toInt64((*rows)[1], "id"), due[3]);
  EXPECT_EQ(toInt64((*rows)[2], "id"), due[2]);
  const Row& r = (*rows)[0];
  EXPECT_EQ(toInt64(r, "node_next_check_at"), t - 500);
  EXPECT_EQ(toString(r, "email"), "active@example.com");
  EXPECT_EQ(toString(r, "alert_email"), "alerts@example.com");
  EXPECT_EQ(toInt64(r, "alert_enabled"), 1);
  EXPECT_EQ(toInt64(r, "notify_on_recovery"), 0);
  EXPECT_EQ(toString(r, "url"), "https://example.com");
  EXPECT_EQ(toInt64(r, "user_id"), active);

  rows = monitor::ListDueMonitorRowsForProbeNode(db(), "local", t, 100);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 5u);
  rows = monitor::ListDueMonitorRowsForProbeNode(db(), "eu-1", t, 100);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(toInt64((*rows)[0], "id"), otherNode);
}

TEST_F(AssignmentsTest, LegacyMonitorGetsItsAssignmentAndIsReturned) {
  const int64_t user = addUser("u");
  const int64_t t = now();
  const int64_t legacy = addMonitor(user, 1, "", t - 50);
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_monitors SET probe_region_code = '', current_state = 2, "
                                  "consecutive_failures = 4, last_checked_at = ?, last_status_code = 500, created_at = 77 "
                                  "WHERE id = ?",
                                  {t - 350, legacy})
                  .has_value());
  const int64_t pausedLegacy = addMonitor(user, 2, "", t - 50);
  const int64_t laterLegacy = addMonitor(user, 1, "", t + 500);

  auto rows = monitor::ListDueMonitorRowsForProbeNode(db(), "local", t, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(toInt64((*rows)[0], "id"), legacy);
  Row a = assignmentRow(legacy);
  EXPECT_EQ(toString(a, "probe_region_code"), "default");
  EXPECT_EQ(toInt64(a, "next_check_at"), t - 50);
  EXPECT_EQ(toInt64(a, "current_state"), 2);
  EXPECT_EQ(toInt64(a, "consecutive_failures"), 4);
  EXPECT_EQ(toInt64(a, "last_status_code"), 500);
  EXPECT_EQ(toInt64(a, "created_at"), 77);
  EXPECT_EQ(toInt64(a, "down_alert_count"), 0);
  EXPECT_EQ(assignmentCount(pausedLegacy), 0);
  EXPECT_EQ(assignmentCount(laterLegacy), 0);

  // A paused legacy monitor still gets its row when asked directly; a second call adds nothing.
  ASSERT_TRUE(monitor::EnsureMonitorProbeAssignmentsFromLegacy(db(), pausedLegacy).has_value());
  ASSERT_TRUE(monitor::EnsureMonitorProbeAssignmentsFromLegacy(db(), pausedLegacy).has_value());
  EXPECT_EQ(assignmentCount(pausedLegacy), 1);
}

TEST_F(AssignmentsTest, LegacyMonitorIsAdoptedWhileAssignedMonitorsFillEveryBatch) {
  const int64_t user = addUser("u");
  const int64_t t = now();
  std::vector<int64_t> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(addMonitor(user, 1, "local", t - 100));
    addAssignment(busy.back(), "local", t - 100 + i);
  }
  const int64_t legacy = addMonitor(user, 1, "", t - 50);

  // The batch is full of assigned monitors, yet the legacy one gets its row in the same call...
  auto rows = monitor::ListDueMonitorRowsForProbeNode(db(), "local", t, 3);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(toInt64((*rows)[i], "id"), busy[i]);
  EXPECT_EQ(assignmentCount(legacy), 1);
  // ...and is due from then on like any other monitor, in its overdue order.
  for (int64_t id : busy) addAssignment(id, "eu-1", t);  // unrelated node rows change nothing
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_monitor_probe_nodes SET next_check_at = ? WHERE probe_node_id = 'local' "
                                  "AND monitor_id <> ?",
                                  {t - 10, legacy})
                  .has_value());
  rows = monitor::ListDueMonitorRowsForProbeNode(db(), "local", t, 3);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(toInt64((*rows)[0], "id"), legacy);

  // Adoption per call is bounded; the rest follow on later calls.
  std::vector<int64_t> many;
  for (int64_t i = 0; i < monitor::kLegacyAdoptionsPerCall + 5; ++i) many.push_back(addMonitor(user, 1, "", t - 40));
  auto countAdopted = [&] {
    int64_t n = 0;
    for (int64_t id : many) n += assignmentCount(id);
    return n;
  };
  ASSERT_TRUE(monitor::ListDueMonitorRowsForProbeNode(db(), "local", t, 1000).has_value());
  EXPECT_EQ(countAdopted(), monitor::kLegacyAdoptionsPerCall);
  ASSERT_TRUE(monitor::ListDueMonitorRowsForProbeNode(db(), "local", t, 1000).has_value());
  EXPECT_EQ(countAdopted(), monitor::kLegacyAdoptionsPerCall + 5);
}

TEST_F(AssignmentsTest, NodeLabelsAndRegistry) {
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), "local", "default"), "主站");
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), "  ", "eu"), "主站");
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), "eu-9", "default"), "eu-9");
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), "eu-9", " multi "), "eu-9");
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), "eu-9", " Frankfurt "), "Frankfurt");
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(nullptr, "eu-9", ""), "eu-9");

  ASSERT_TRUE(db().InsertPrepared("INSERT INTO tl_probe_nodes (id, name, region_code, region_label, enabled, max_monitors) "
                                  "VALUES ('n1', ' Node One ', 'de', ' 德国 ', 1, 50), ('n2', 'Node Two', 'us', '  ', 0, 0)")
                  .has_value());
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), "n1", "de"), "德国");
  EXPECT_EQ(monitor::ProbeNodeAlertLabel(&db(), " n2 ", "us"), "Node Two");

  const int64_t user = addUser("u");
  for (int status : {1, 2, 0}) addAssignment(addMonitor(user, status), "n1", 0);
  auto node = monitor::GetProbeNode(&db(), " n1 ");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->Name, "Node One");
  EXPECT_TRUE(node->Enabled);
  EXPECT_EQ(node->MaxMonitors, 50);
  EXPECT_EQ(node->MonitorCount, 2);
  auto missing = monitor::GetProbeNode(&db(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "probe node not found");
  EXPECT_EQ(monitor::GetProbeNode(nullptr, "n1").error().message, "probe node not found");
}

}  // namespace
