/*
 * Shows and saves the settings pages for monitoring, mail and DingTalk. One handler per page
 * serves both methods: a GET puts the current config into a template map, a POST goes to
 * answerSettingsSave, which parses the form, refuses an incomplete one, calls the page's save
 * function and answers with JSON or a redirect. The save functions turn the form into one config
 * section and pass it to core::SaveRuntimeConfig with the other sections left out. The number
 * parser is also used outside these pages, by the mail test.
 */
#include "admin/settings_pages.h"

#include <vector>

#include "core/config.h"
#include "core/edition.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "core/request_helpers.h"
#include "core/runtime_config.h"
#include "core/startup.h"
#include "monitor/alert_decision.h"
#include "notify/alert_mail.h"
#include "platform/text/decimal.h"
#include "platform/text/text.h"

namespace admin {

namespace txt = platform::text;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::view::Map;
using platform::view::Record;
using platform::view::Value;

// " 60 " gives 60, while "" and "abc" give def. A number that can be read is returned as it is,
// with no range check.
std::int64_t parseFormInt(std::string_view value, std::int64_t def) {
  return txt::ParseDecimal(txt::TrimSpaceView(value)).value_or(def);
}

std::int64_t adminFormParseInt(Request& r, std::string_view field, std::int64_t def) {
  return parseFormInt(r.formValue(field), def);
}

// Just "1" counts as true. "on", "true" or an empty value gives false, so a checkbox on these
// pages has to send the value "1".
bool adminFormParseBool(Request& r, std::string_view field) { return r.formValue(field) == "1"; }

// The order matters. The form has to be parsed before its fields are looked for, and an incomplete
// one has to be refused before save runs, because save would take a missing number as its default
// and a missing text as blank.
void answerSettingsSave(Request& r, ResponseWriter& w, const std::vector<std::string_view>& required,
                        const std::function<platform::Result<void>(Request&)>& save, std::string_view savedKey,
                        std::string_view redirectTo) {
  bool ajax = core::adminIsAjax(r);
  // One refusal for both kinds of caller: a script gets JSON, a plain form post gets an error
  // page, both with the same status. It is also handed to refuseIncompleteForm, so that its
  // answers have the same shape.
  auto refuse = [&](ResponseWriter& out, int status, std::string_view message) {
    if (ajax) return core::jsonMsg(out, status, false, message);
    platform::http::error(out, message, status);
  };
  if (!r.parseForm()) return refuse(w, 400, core::T("error_bad_request"));
  if (core::refuseIncompleteForm(r, w, required, refuse)) return;
  if (auto s = save(r); !s) return refuse(w, 400, s.error().message);
  if (ajax) {
    core::jsonPayload(w, true, core::Json{{"message", core::T(savedKey)}});
    return;
  }
  // After a 302 the browser loads the page with a GET, so reloading it does not send the form
  // again.
  platform::http::redirect(w, r, redirectTo, 302);
}

bool validUserAgent(std::string_view ua) {
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, fall
  // below 0x20 and be refused. Tabs and line breaks are refused; an empty text passes.
  for (unsigned char c : ua) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

std::string formText(Request& r, std::string_view field) { return txt::TrimSpace(r.formValue(field)); }

// The path is made for display on the pages; nothing here opens it. "/srv/app" and "/srv/app/"
// both give "/srv/app/cache/runtime_config.json", and a blank root gives the relative path.
std::string runtimeCachePath() {
  std::string root = core::ProjectRoot();
  if (txt::TrimSpaceView(root).empty()) return "cache/runtime_config.json";
  if (root.back() == '/') return root + "cache/runtime_config.json";
  return root + "/cache/runtime_config.json";
}

Value monitorRecord(const core::MonitorConfig& m) {
  Record rec;
  rec.add("WorkerEnabled", "worker_enabled", m.worker_enabled)
      .add("DefaultIntervalSec", "default_interval_sec", m.default_interval_sec)
      .add("MinIntervalSec", "min_interval_sec", m.min_interval_sec)
      .add("DefaultTimeoutSec", "default_timeout_sec", m.default_timeout_sec)
      .add("MaxMonitorsPerUser", "max_monitors_per_user", m.max_monitors_per_user)
      .add("LogRetentionDays", "log_retention_days", m.log_retention_days)
      .add("AlertCooldownSec", "alert_cooldown_sec", m.alert_cooldown_sec)
      .add("AlertReminderIntervalsSec", "alert_reminder_intervals_sec", Value(m.alert_reminder_intervals_sec))
      .add("AlertMaxDownMails", "alert_max_down_mails", m.alert_max_down_mails)
      .add("UserAgent", "user_agent", m.user_agent)
      .add("SchedulerTickSec", "scheduler_tick_sec", m.scheduler_tick_sec)
      .add("BatchSize", "batch_size", m.batch_size)
      .add("MaxConcurrentProbes", "max_concurrent_probes", m.max_concurrent_probes);
  return Value(std::move(rec));
}

// The sample names are those of the mails themselves; the page names them in its own language.
std::string mailSampleLabel(const std::string& id, const std::string& name) {
  if (id == "monitor_down") return core::T("admin.mail.template_monitor_down");
  if (id == "monitor_recovery") return core::T("admin.mail.template_monitor_recovery");
  return name;
}

void renderPage(Request& r, ResponseWriter& w, std::string_view tmpl, std::string_view titleKey, Map data) {
  core::renderHTML(w, tmpl, core::baseTemplateData(&r, core::T(titleKey), "admin", std::move(data)));
}

}  // namespace

// Builds a whole section, not a difference: a blank number takes the default given here, such as
// 300 for the interval, and not the value saved before.
platform::Result<core::MonitorConfig> monitorPatchFromForm(Request& r) {
  core::MonitorConfig p;
  p.worker_enabled = adminFormParseBool(r, "monitor_worker_enabled");
  p.default_interval_sec = adminFormParseInt(r, "monitor_default_interval_sec", 300);
  p.min_interval_sec = adminFormParseInt(r, "monitor_min_interval_sec", 60);
  p.default_timeout_sec = adminFormParseInt(r, "monitor_default_timeout_sec", 30);
  p.max_monitors_per_user = adminFormParseInt(r, "monitor_max_monitors_per_user", 10);
  p.log_retention_days = adminFormParseInt(r, "monitor_log_retention_days", 30);
  p.alert_max_down_mails = adminFormParseInt(r, "monitor_alert_max_down_mails", monitor::kDefaultMaxDownAlerts);
  p.alert_reminder_intervals_sec = monitor::ParseReminderIntervals(r.formValue("monitor_alert_reminder_intervals"));
  // An empty result is replaced by the default list, so clearing the field does not switch the
  // reminders off.
  if (p.alert_reminder_intervals_sec.empty()) p.alert_reminder_intervals_sec = monitor::kDefaultReminderIntervals;
  // Trimmed before the check, so a line break at the end is dropped, while one in the middle is
  // refused.
  p.user_agent = formText(r, "monitor_user_agent");
  // Every probe sends it as a header line; a line break would let the setting add headers.
  if (!validUserAgent(p.user_agent)) return platform::fail(core::T("admin.monitor.err_user_agent"));
  p.scheduler_tick_sec = adminFormParseInt(r, "monitor_scheduler_tick_sec", 10);
  p.batch_size = adminFormParseInt(r, "monitor_batch_size", 100);
  p.max_concurrent_probes = adminFormParseInt(r, "monitor_max_concurrent_probes", 20);
  return p;
}

// The password is passed on as submitted, apart from trimming: "***" gets no special treatment
// here, unlike in mergeAdminTestMailConfig.
core::MailConfig mailPatchFromForm(Request& r) {
  core::MailConfig p;
  p.enable = adminFormParseBool(r, "mail_enable");
  p.smtp_host = formText(r, "mail_smtp_host");
  p.smtp_port = adminFormParseInt(r, "mail_smtp_port", 465);
  p.smtp_user = formText(r, "mail_smtp_user");
  p.smtp_pass = formText(r, "mail_smtp_pass");
  p.from_email = formText(r, "mail_from_email");
  p.from_name = formText(r, "mail_from_name");
  p.alert_email = formText(r, "mail_alert_email");
  p.daily_limit_alert = adminFormParseInt(r, "mail_daily_limit_alert", 180);
  return p;
}

core::DingTalkConfig dingTalkPatchFromForm(Request& r) {
  core::DingTalkConfig p;
  std::string list = formText(r, "dingtalk_webhook_host_allowlist");
  std::size_t start = 0;
  // Splits at commas; "<=" lets an empty list run through once and end normally. For "A.com,
  // ,b.com", 13 characters long, start goes 0, 6, 8, 14, the blank item is skipped and the hosts
  // are "a.com" and "b.com".
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = txt::ToLower(txt::TrimSpaceView(std::string_view(list).substr(start, comma - start)));
    if (!item.empty()) p.webhook_host_allowlist.push_back(std::move(item));
    start = comma + 1;
  }
  // The allowlist does not leave here empty: clearing the field brings back the DingTalk API host.
  if (p.webhook_host_allowlist.empty()) p.webhook_host_allowlist.push_back(core::kDingTalkAPIHost);
  // A value other than exactly "actionCard" becomes "markdown", so an unknown format is not passed
  // on.
  p.message_format = formText(r, "dingtalk_message_format") == "actionCard" ? "actionCard" : "markdown";
  p.enabled = adminFormParseBool(r, "dingtalk_enable");
  p.allow_insecure_webhook = adminFormParseBool(r, "dingtalk_allow_insecure_webhook");
  p.daily_limit_alert = adminFormParseInt(r, "dingtalk_daily_limit_alert", 200);
  p.at_all_on_down = adminFormParseBool(r, "dingtalk_at_all_on_down");
  p.timeout_sec = adminFormParseInt(r, "dingtalk_timeout_sec", 10);
  p.aggregate_window_sec = adminFormParseInt(r, "dingtalk_aggregate_window_sec", 60);
  return p;
}

platform::Result<void> saveAdminMonitorSettings(Request& r) {
  auto p = monitorPatchFromForm(r);
  if (!p) return platform::fail(p.error().message);
  // The sections are told apart by position: mail, monitor, DingTalk. The fourth argument is empty
  // in all three save functions, so a save hands over one section.
  return core::SaveRuntimeConfig(std::nullopt, *p, std::nullopt, std::nullopt);
}

platform::Result<void> saveAdminMailSettings(Request& r) {
  return core::SaveRuntimeConfig(mailPatchFromForm(r), std::nullopt, std::nullopt, std::nullopt);
}

platform::Result<void> saveAdminDingTalkSettings(Request& r) {
  return core::SaveRuntimeConfig(std::nullopt, std::nullopt, dingTalkPatchFromForm(r), std::nullopt);
}

void HandleAdminSettingsMonitor(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  if (r.method == "POST") {
    // monitor_worker_enabled is not in the list: a browser sends nothing for an unticked box, so
    // requiring it would refuse a form that turns the worker off. The lists of the other two pages
    // leave out their on/off fields in the same way.
    return answerSettingsSave(r, w,
                              {"monitor_scheduler_tick_sec", "monitor_batch_size", "monitor_max_concurrent_probes",
                               "monitor_default_interval_sec", "monitor_min_interval_sec", "monitor_default_timeout_sec",
                               "monitor_max_monitors_per_user", "monitor_log_retention_days",
                               "monitor_alert_max_down_mails", "monitor_alert_reminder_intervals", "monitor_user_agent"},
                              saveAdminMonitorSettings, "admin.msg.config_saved", "/admin/settings/monitor");
  }
  auto cfg = core::GetConfig();
  core::MonitorConfig m = cfg ? cfg->monitor.EffectiveDefaults() : core::MonitorConfig{}.EffectiveDefaults();
  Map data;
  data["ActiveNav"] = Value("settings_monitor");
  data["Monitor"] = monitorRecord(m);
  // The tier's floor applies on top of the setting; say so where it overrides it.
  const int64_t tierMin = core::EffectiveMinIntervalSec(m.min_interval_sec);
  // With a setting of 60 and an effective minimum of 300, the tier text is chosen and filled with
  // 300, 60 and 300. When the two are equal, the plain text is used.
  data["MinIntervalHelp"] = Value(tierMin > m.min_interval_sec
                                      ? core::Tf("admin.monitor.min_interval_sec_help_tier", tierMin,
                                                 m.min_interval_sec, tierMin)
                                      : core::T("admin.monitor.min_interval_sec_help"));
  data["AlertMaxDownMails"] = Value(m.alert_max_down_mails);
  data["AlertReminderIntervalsText"] = Value(monitor::FormatReminderIntervals(m.alert_reminder_intervals_sec));
  data["RuntimeCachePath"] = Value(runtimeCachePath());
  renderPage(r, w, "admin/settings_monitor.html", "admin.page.settings_monitor", std::move(data));
}

void HandleAdminSettingsMail(Request& r, ResponseWriter& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  if (r.method == "POST") {
    return answerSettingsSave(r, w,
                              {"mail_alert_email", "mail_daily_limit_alert", "mail_smtp_host", "mail_smtp_port",
                               "mail_smtp_user", "mail_smtp_pass", "mail_from_email", "mail_from_name"},
                              saveAdminMailSettings, "admin.msg.config_saved", "/admin/settings/mail?ok=1");
  }
  auto cfg = core::GetConfig();
  core::MailConfig m = cfg ? cfg->mail : core::MailConfig{};
  Map data;
  data["ActiveNav"] = Value("settings_mail");
  data["MailEnable"] = Value(m.enable);
  data["MailHost"] = Value(m.smtp_host);
  data["MailPort"] = Value(m.smtp_port);
  data["MailUser"] = Value(m.smtp_user);
  // The page gets the result of MailPassMasked and not m.smtp_pass. Keep it so, since what is in
  // this map can end up in the HTML.
  data["MailPassMasked"] = Value(core::MailPassMasked());
  data["MailFromEmail"] = Value(m.from_email);
  data["MailFromName"] = Value(m.from_name);
  data["MailAlertEmail"] = Value(m.alert_email);
  data["MailDailyLimit"] = Value(m.daily_limit_alert);
  platform::view::List templates;
  for (const auto& opt : notify::MailTemplateOptions()) {
    Map entry;
    for (const auto& [k, v] : opt) entry[k] = Value(v);
    auto field = [&opt](const char* k) { auto it = opt.find(k); return it == opt.end() ? std::string() : it->second; };
    // Set after the copy, so this label replaces one that the option may bring along.
    entry["label"] = Value(mailSampleLabel(field("id"), field("name")));
    templates.emplace_back(std::move(entry));
  }
  data["MailTemplates"] = Value(std::move(templates));
  data["RuntimeCachePath"] = Value(runtimeCachePath());
  // Same order as in HandleAdminMailTest when no recipient is typed: the admin's address, then the
  // alert address. With both blank the key is left out of the map.
  if (std::string to = txt::TrimSpace(admin->Email); !to.empty()) {
    data["MailTestDefaultTo"] = Value(admin->Email);
  } else if (!txt::TrimSpaceView(m.alert_email).empty()) {
    data["MailTestDefaultTo"] = Value(m.alert_email);
  }
  renderPage(r, w, "admin/settings_mail.html", "admin.page.settings_mail", std::move(data));
}

void HandleAdminSettingsDingTalk(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  if (r.method == "POST") {
    return answerSettingsSave(r, w,
                              {"dingtalk_message_format", "dingtalk_daily_limit_alert", "dingtalk_timeout_sec",
                               "dingtalk_aggregate_window_sec", "dingtalk_webhook_host_allowlist"},
                              saveAdminDingTalkSettings, "admin.msg.config_saved", "/admin/settings/dingtalk?ok=1");
  }
  auto cfg = core::GetConfig();
  core::DingTalkConfig d = cfg ? cfg->dingtalk.EffectiveDefaults() : core::DingTalkConfig{}.EffectiveDefaults();
  std::string hosts;
  for (const auto& h : d.webhook_host_allowlist) {
    // The save splits at commas and trims the items, so this text reads back as the same hosts.
    if (!hosts.empty()) hosts += ", ";
    hosts += h;
  }
  Map data;
  data["ActiveNav"] = Value("settings_dingtalk");
  data["DingTalkEnabled"] = Value(d.enabled);
  data["AllowInsecure"] = Value(d.allow_insecure_webhook);
  data["AtAllOnDown"] = Value(d.at_all_on_down);
  data["WebhookHostAllowlist"] = Value(hosts);
  data["DailyLimitAlert"] = Value(d.daily_limit_alert);
  data["TimeoutSec"] = Value(d.timeout_sec);
  data["AggregateWindowSec"] = Value(d.aggregate_window_sec);
  data["MessageFormat"] = Value(d.message_format);
  data["RuntimeCachePath"] = Value(runtimeCachePath());
  // Set by the redirect after a save, which adds ?ok=1 to the address of this page.
  data["Ok"] = Value(r.query().get("ok") == "1");
  renderPage(r, w, "admin/settings_dingtalk.html", "admin.page.settings_dingtalk", std::move(data));
}

// GET and POST share a handler, which tells them apart by r.method; the POST routes are wrapped in
// core::formOnly, so both entries are needed for a page that can be saved.
void registerSettingsPageRoutes(platform::http::Router& rt) {
  rt.handle("GET /admin/settings/monitor", HandleAdminSettingsMonitor);
  rt.handle("POST /admin/settings/monitor", core::formOnly(HandleAdminSettingsMonitor));
  rt.handle("GET /admin/settings/mail", HandleAdminSettingsMail);
  rt.handle("POST /admin/settings/mail", core::formOnly(HandleAdminSettingsMail));
  rt.handle("GET /admin/settings/dingtalk", HandleAdminSettingsDingTalk);
  rt.handle("POST /admin/settings/dingtalk", core::formOnly(HandleAdminSettingsDingTalk));
}

}  // namespace admin
