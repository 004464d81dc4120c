/*
 * Carries one check result from the check log to the owner's alerts. ApplyProbeReport logs the
 * result, applies it to the node's stored state, and compares the state before and after to choose
 * a first down alert, a reminder, a recovery notice or nothing. The chosen handler writes event
 * rows, hands the message to the notify module and marks the row, all through one alertContext.
 * The alert count and time kept on the node row decide when the next reminder is due, so they must
 * be updated together with the sends.
 */
#include "monitor/apply_report.h"

#include <ctime>
#include <optional>
#include <string>

#include "monitor/alert_decision.h"
#include "monitor/check_log_tables.h"
#include "monitor/monitor_assignments.h"
#include "monitor/probe_nodes.h"
#include "monitor/share_token.h"
#include "notify/alert_mail.h"
#include "notify/dingtalk.h"
#include "notify/dingtalk_webhook.h"

namespace monitor {

using platform::db::Database;
using platform::db::Row;
using platform::db::toInt64;
using platform::db::toString;

namespace {

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The alert count is 64-bit but the notify calls take an int reminder number; clamping keeps a
// huge stored count from wrapping to a negative one.
int toInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// Everything the alert steps of one result share.
struct alertContext {
  explicit alertContext(Database& d) : db(d) {}
  Database& db;
  // Keeps its default values when the caller passes no configuration.
  core::MonitorConfig settings;
  int64_t monitorID = 0;
  int64_t owner = 0;
  int expected = 0;
  std::string name;
  std::string url;
  std::string node;
  int64_t checkedAt = 0;
  int statusCode = 0;
  int responseMs = 0;
  std::string errorType;
  // This and the two fields below are filled only once the result is known to need an alert step.
  alertChannels ch;
  std::string label;
  std::string detailURL;
};

// The id of the new row, or 0 when the insert failed (later updates of id 0 change nothing).
int64_t insertMailEvent(alertContext& c, std::string_view eventType) {
  // created_at is the time of the check, not of the insert, and mail_to is recorded even when no
  // mail will go out.
  auto id = c.db.InsertPrepared(
      "INSERT INTO tl_alert_events (monitor_id, probe_node_id, user_id, event_type, status_code, mail_to, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {c.monitorID, c.node, c.owner, eventType, c.statusCode, c.ch.mailTo, c.checkedAt});
  return id ? *id : 0;
}

// The callers pass sent as true once the mail is handed over, so mail_sent does not prove
// delivery.
void setMailOutcome(alertContext& c, int64_t eventID, bool sent, std::string_view mailError) {
  (void)c.db.UpdatePrepared("UPDATE tl_alert_events SET mail_sent = ?, mail_error = ? WHERE id = ?",
                            {sent ? 1 : 0, mailError, eventID});
}

// Count and time are written together, and the time is that of the check: the next reminder's gap
// is measured from it.
void setNodeAlertCounters(alertContext& c, int64_t count) {
  (void)c.db.UpdatePrepared(
      "UPDATE tl_monitor_probe_nodes SET down_alert_count = ?, last_down_alert_at = ? "
      "WHERE monitor_id = ? AND probe_node_id = ?",
      {count, c.checkedAt, c.monitorID, c.node});
}

// The webhook is masked before it goes into channel_target, so the event row does not hold the
// full address.
int64_t insertDingTalkEvent(alertContext& c, std::string_view eventType) {
  auto id = c.db.InsertPrepared(
      "INSERT INTO tl_alert_events (monitor_id, probe_node_id, user_id, event_type, status_code, channel, "
      "channel_target, created_at) VALUES (?, ?, ?, ?, ?, 'dingtalk', ?, ?)",
      {c.monitorID, c.node, c.owner, eventType, c.statusCode, "dingtalk:" + notify::MaskDingTalkWebhook(c.ch.webhook),
       c.checkedAt});
  return id ? *id : 0;
}

void setChannelSent(alertContext& c, int64_t eventID) {
  (void)c.db.UpdatePrepared("UPDATE tl_alert_events SET channel_sent = 1 WHERE id = ?", {eventID});
}

// Returns false, with no event row, when the channel is off. Numbers up to 1 use the first-alert
// message and higher ones the numbered reminder; the event type is the caller's choice and must
// match.
bool dispatchDingTalkDown(alertContext& c, std::string_view eventType, int reminderNo) {
  if (!c.ch.dingTalkOK) return false;
  int64_t id = insertDingTalkEvent(c, eventType);
  if (reminderNo <= 1) {
    notify::NotifyMonitorDownDingTalk(c.owner, c.ch.webhook, c.ch.secret, c.name, c.url, c.label, c.expected,
                                      c.statusCode, c.errorType, c.detailURL, c.monitorID);
  } else {
    notify::NotifyMonitorDownReminderDingTalk(c.owner, c.ch.webhook, c.ch.secret, c.name, c.url, c.label, c.expected,
                                              c.statusCode, c.errorType, c.detailURL, c.monitorID, reminderNo);
  }
  setChannelSent(c, id);
  return true;
}

// Does not test the channel itself; the caller must have checked dingTalkOK and the owner's wish
// for recovery notices.
void dispatchDingTalkRecovery(alertContext& c) {
  int64_t id = insertDingTalkEvent(c, kAlertEventRecovery);
  notify::NotifyMonitorRecoveryDingTalk(c.owner, c.ch.webhook, c.ch.secret, c.name, c.label, c.detailURL,
                                        c.responseMs, c.monitorID);
  setChannelSent(c, id);
}

void sendDownMail(alertContext& c) {
  notify::NotifyMonitorDown(c.ch.mailTo, c.name, c.url, c.label, c.expected, c.statusCode, c.errorType, c.detailURL,
                            c.monitorID);
}

// The mail event row is written even when no channel is on, so the outage is still recorded.
// DingTalk gets a second row of its own.
void handleDownAlert(alertContext& c) {
  int64_t id = insertMailEvent(c, kAlertEventDown);
  if (c.ch.mailOK) {
    sendDownMail(c);
    setMailOutcome(c, id, true, "");
  } else {
    // The owner wants mail and has an address, so only the site's mail switch can be off.
    bool mailOff = c.ch.alertEnabled && !c.ch.mailTo.empty();
    setMailOutcome(c, id, false, mailOff ? kMailDisabledError : "");
  }
  dispatchDingTalkDown(c, kAlertEventDown, 1);
  // Without any channel the counters stay 0, so the first alert goes out once a channel is on.
  if (c.ch.mailOK || c.ch.dingTalkOK) setNodeAlertCounters(c, 1);
}

// Runs for each result that finds the node still down. Without a channel it writes no row and
// leaves the counters alone, so enabling one later lets the alert go out then.
void handleDownReminderAlert(alertContext& c, int64_t count, int64_t last) {
  bool anyChannel = c.ch.mailOK || c.ch.dingTalkOK;
  if (!anyChannel) return;
  // Still down with no alert counted: the first one is sent now as a plain down alert.
  // ShouldSendDownReminder refuses a count below 1, so without this branch it would never go out.
  if (count == 0) {
    int64_t id = insertMailEvent(c, kAlertEventDown);
    if (c.ch.mailOK) {
      sendDownMail(c);
      setMailOutcome(c, id, true, "");
    }
    dispatchDingTalkDown(c, kAlertEventDown, 1);
    setNodeAlertCounters(c, 1);
    return;
  }
  // The check time serves as "now". With the default gaps, count 1 and a last alert at 1000, a
  // check at 1179 sends nothing and one at 1180 sends reminder 2.
  if (!ShouldSendDownReminder(count, last, c.checkedAt, c.settings)) return;
  int reminderNo = toInt(count + 1);
  int64_t id = insertMailEvent(c, kAlertEventDownReminder);
  if (c.ch.mailOK) {
    notify::NotifyMonitorDownReminder(c.ch.mailTo, c.name, c.url, c.label, c.expected, c.statusCode, c.errorType,
                                      c.detailURL, c.monitorID, reminderNo);
    setMailOutcome(c, id, true, "");
  }
  dispatchDingTalkDown(c, kAlertEventDownReminder, reminderNo);
  // The reminder number becomes the new count: after reminder 2 the count is 2, and the next gap
  // is the third alert's.
  setNodeAlertCounters(c, reminderNo);
}

void handleRecoveryAlert(alertContext& c) {
  // The event row is written even when the owner wants no recovery notices.
  int64_t id = insertMailEvent(c, kAlertEventRecovery);
  bool sendMail = c.ch.mailOK && c.ch.notifyRecovery;
  if (sendMail) {
    notify::NotifyMonitorRecovery(c.ch.mailTo, c.name, c.url, c.label, c.responseMs, c.detailURL, c.monitorID);
  }
  // Unlike a first down alert, a recovery leaves mail_error empty even when mail is switched off
  // for the site.
  setMailOutcome(c, id, sendMail, "");
  if (c.ch.dingTalkOK && c.ch.notifyRecovery) dispatchDingTalkRecovery(c);
}

// After a failed node report: whether the node row carries this result after all (the failure
// came later, in the monitor aggregate).
bool nodeRowHolds(Database& db, int64_t monitorID, const std::string& node, int64_t checkedAt, int state) {
  auto r = db.GetRowPrepared(
      "SELECT current_state, last_checked_at FROM tl_monitor_probe_nodes WHERE monitor_id = ? AND probe_node_id = ?",
      {monitorID, node});
  // Both time and state must match, since an older result could have left the same state. A failed
  // query or a missing row counts as not held.
  return r && *r && toInt64(**r, "last_checked_at") == checkedAt && toInt64(**r, "current_state") == state;
}

}  // namespace

void ApplyProbeReport(Database* db, const core::Config* cfg, const Row* row, std::string_view nodeID,
                      std::string_view regionCode, int64_t checkedAt, int statusCode, int responseMs, bool up,
                      std::string_view errorType, std::string_view errorMessage) {
  if (db == nullptr || row == nullptr) return;
  ApplyProbeReport(db, cfg, dueMonitorFromRow(*row), nodeID, regionCode, checkedAt, statusCode, responseMs, up,
                   errorType, errorMessage);
}

// The order matters: the node report must come before the alert step, which depends on the old and
// new state it returns.
void ApplyProbeReport(Database* db, const core::Config* cfg, const DueMonitor& m, std::string_view nodeID,
                      std::string_view regionCode, int64_t checkedAt, int statusCode, int responseMs, bool up,
                      std::string_view errorType, std::string_view errorMessage) {
  if (db == nullptr) return;
  alertContext c{*db};
  if (cfg != nullptr) c.settings = cfg->monitor.EffectiveDefaults();
  c.monitorID = m.id;
  c.owner = m.userID;
  c.expected = m.expectedStatus;
  const int64_t interval = m.intervalSec;
  c.name = m.name;
  c.url = m.url;
  c.node = std::string(nodeID);
  // Replaced before anything is stored, so the log row, node row, event rows and the later
  // nodeRowHolds comparison all use one time.
  if (checkedAt < 1) checkedAt = nowUnix();
  c.checkedAt = checkedAt;
  c.statusCode = statusCode;
  c.responseMs = responseMs;
  c.errorType = std::string(errorType);

  CheckLogEntry e;
  e.MonitorID = c.monitorID;
  e.ProbeNodeID = c.node;
  e.ProbeRegionCode = std::string(regionCode);
  e.StatusCode = statusCode;
  e.ResponseMs = responseMs;
  e.IsUp = up ? 1 : 0;
  e.ErrorType = c.errorType;
  // Cut on a character boundary: a split UTF-8 sequence would make the insert fail.
  e.ErrorMessage = cutUTF8(errorMessage, kCheckLogErrorMessageMax);
  e.CheckedAt = checkedAt;
  (void)InsertCheckLog(*db, e);

  auto rep = ApplyMonitorProbeNodeReport(*db, c.monitorID, nodeID, regionCode, interval, up, statusCode, responseMs,
                                         checkedAt);
  int prev = rep.PrevState, next = rep.NewState;
  // A report that failed before the node row was stored must raise no alert, or the next check
  // could see the same change and alert again. A failure after that point keeps the states,
  // because the change would not show up a second time.
  if (rep.err && (next == 0 || !nodeRowHolds(*db, c.monitorID, c.node, checkedAt, next))) prev = next = 0;

  enum class Case { none, down, stillDown, recovery } kase = Case::none;
  if (next == kMonitorStateDown) {
    // Any earlier state other than down makes this a first alert, including a node with no known
    // state.
    kase = prev == kMonitorStateDown ? Case::stillDown : Case::down;
  } else if (next == kMonitorStateUp && prev == kMonitorStateDown) {
    // Up counts as a recovery only straight after down, so a node's first good result sends
    // nothing.
    kase = Case::recovery;
  }
  // Most of the cost below, such as reading the site switches and building the label and link, is
  // skipped for results that change nothing.
  if (kase == Case::none) return;

  c.ch = buildAlertChannels(m);
  c.label = ProbeNodeAlertLabel(db, nodeID, regionCode);
  c.detailURL = BuildMonitorAlertShareURL(c.owner, c.monitorID);

  switch (kase) {
    case Case::down:
      handleDownAlert(c);
      break;
    case Case::stillDown: {
      // The counters as they stand now; the report's own read when this one fails.
      int64_t count = rep.PrevDownAlertCount, last = rep.PrevLastDownAlertAt;
      auto r = db->GetRowPrepared(
          "SELECT down_alert_count, last_down_alert_at FROM tl_monitor_probe_nodes "
          "WHERE monitor_id = ? AND probe_node_id = ?",
          {c.monitorID, c.node});
      // A failed query and a missing row both keep the report's values, so a reminder can still be
      // decided.
      if (r && *r) {
        count = toInt64(**r, "down_alert_count");
        last = toInt64(**r, "last_down_alert_at");
      }
      handleDownReminderAlert(c, count, last);
      break;
    }
    case Case::recovery:
      handleRecoveryAlert(c);
      break;
    case Case::none:
      break;
  }
}

}  // namespace monitor
