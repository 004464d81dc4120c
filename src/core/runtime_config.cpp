/*
 * Keeps the run-time settings file as an in-memory overlay on config.json. InitRuntimeCache sets
 * the path, loads the file and seeds missing sections; after that GetConfig compares the file's
 * identity with the one last loaded, reloads on a difference and merges the stored sections over a
 * copy of the base config. SaveRuntimeConfig goes the other way: it merges patches into the stored
 * sections, writes the file and reloads it. All of this shares one Overlay, whose mutex is held
 * just long enough to copy or replace its fields, not during file access.
 */
#include "core/runtime_config.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/config_json.h"
#include "platform/fs/check_scope.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace core {

namespace txt = platform::text;
namespace pj = platform::json;
using platform::Result;

namespace {

// Tells one version of the file from another. The inode catches a replacement by rename even when
// size and modification time happen to match.
struct FileIdentity {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Where both locks are needed, saveMu is taken before mu. The helpers below lock mu themselves and
// it is not recursive, so don't call them while holding it.
struct Overlay {
  std::shared_mutex mu;  // guards everything below
  std::string path;
  std::optional<RuntimeConfigFile> file;
  bool loaded = false;
  FileIdentity stamp;
  std::mutex saveMu;  // one read-merge-write of the file at a time
};

Overlay& overlay() {
  static Overlay o;
  return o;
}

bool blank(std::string_view s) { return txt::TrimSpaceView(s).empty(); }

// "/srv/app" and "/srv/app/" both give "/srv/app/cache/..."; a blank root leaves rel relative to
// the working directory.
std::string joinPath(const std::string& root, const std::string& rel) {
  if (txt::TrimSpaceView(root).empty()) return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

constexpr const char* kRelPath = "cache/runtime_config.json";

// Falls back to the relative path when none is set and stores that choice, so later reads and
// writes agree on the same file.
std::string ensurePath() {
  auto& o = overlay();
  std::unique_lock lk(o.mu);
  if (txt::TrimSpaceView(o.path).empty()) o.path = kRelPath;
  return o.path;
}

// Unlike ensurePath this sets nothing, so it may return "".
std::string currentPath() {
  auto& o = overlay();
  std::shared_lock lk(o.mu);
  return o.path;
}

enum class ReloadResult { Missing, Loaded, Failed };

struct Reload {
  ReloadResult result;
  std::string error;
};

// Replaces the overlay with what is on disk. A missing file empties it, while a read, parse or
// decode error leaves the previous overlay in use and is handed back to the caller.
Reload reloadRuntimeFromDisk() {
  std::string path = ensurePath();
  auto& o = overlay();
  // The identity is taken before the content is read. If the file changes in between, the stored
  // stamp is the older one and the next check reloads; the other order could hide that change.
  auto st = platform::fs::Stat(path);
  if (!st) {
    std::unique_lock lk(o.mu);
    o.file.reset();
    o.loaded = false;
    o.stamp = {};
    return {ReloadResult::Missing, ""};
  }
  auto text = platform::fs::ReadFile(path);
  if (!text) return {ReloadResult::Failed, text.error().message};
  auto doc = pj::Parse(*text);
  if (!doc) return {ReloadResult::Failed, doc.error().message};
  auto rec = decodeRuntimeFile(*doc);
  if (!rec) return {ReloadResult::Failed, rec.error().message};
  std::unique_lock lk(o.mu);
  o.file = std::move(*rec);
  o.loaded = true;
  o.stamp = {st->mtime_ns, st->size, st->inode};
  return {ReloadResult::Loaded, ""};
}

void reloadRuntimeIfChanged() {
  // Inside a check scope (one request) the file is looked at once.
  static thread_local std::uint64_t checkedIn = 0;
  std::uint64_t epoch = platform::fs::CheckEpoch();
  // Epoch 0 means no check scope is open, and then every call looks at the file.
  if (epoch != 0 && epoch == checkedIn) return;
  checkedIn = epoch;
  auto& o = overlay();
  std::string path;
  bool loaded;
  FileIdentity stamp;
  {
    std::shared_lock lk(o.mu);
    path = o.path;
    loaded = o.loaded;
    stamp = o.stamp;
  }
  if (txt::TrimSpaceView(path).empty()) return;
  auto st = platform::fs::Stat(path);
  if (!st) {
    // The file has gone, so the reload clears the overlay. That also resets loaded, so later calls
    // stop at the Stat.
    if (loaded) reloadRuntimeFromDisk();
    return;
  }
  // A failed decode keeps the old stamp, so later reads try again.
  if (FileIdentity{st->mtime_ns, st->size, st->inode} != stamp) reloadRuntimeFromDisk();
}

std::optional<RuntimeConfigFile> overlayCopy() {
  auto& o = overlay();
  std::shared_lock lk(o.mu);
  return o.file;
}

std::optional<RuntimeConfigFile> loadRuntimeOverlayCopy() {
  reloadRuntimeIfChanged();
  return overlayCopy();
}

// Success means the file was written; the outcome of the reload that follows is not reported.
Result<void> writeRuntimeFile(const RuntimeConfigFile& rec) {
  std::string path = ensurePath();
  auto slash = path.find_last_of('/');
  // For "cache/runtime_config.json" this creates "cache". A bare file name or a file directly
  // under "/" needs no directory.
  if (slash != std::string::npos && slash > 0)
    if (auto r = platform::fs::MkdirAll(path.substr(0, slash), 0755); !r) return r;
  std::string text = pj::MarshalIndent(runtimeFileJSON(rec), "", "  ");
  // Owner-only mode, because the file holds the mail password and the agent secret in plain text.
  if (auto r = platform::fs::WriteFileAtomic(path, text, 0600); !r) return r;
  // Calls the reload directly, since reloadRuntimeIfChanged would skip it when this request has
  // already checked the file.
  reloadRuntimeFromDisk();
  return {};
}

// The base a save starts from when the overlay has no such section: the config.json section if it
// holds real settings, else the built-in defaults. The three functions below follow the same rule
// for their sections.
MailConfig baseMail() {
  auto b = baseConfigCopy();
  if (b && legacyMailMeaningful(b->mail)) return b->mail;
  return DefaultMailConfig();
}
MonitorConfig baseMonitor() {
  auto b = baseConfigCopy();
  if (b && legacyMonitorMeaningful(b->monitor)) return b->monitor.EffectiveDefaults();
  return DefaultMonitorConfig();
}
DingTalkConfig baseDingTalk() {
  auto b = baseConfigCopy();
  if (b && legacyDingTalkMeaningful(b->dingtalk)) return b->dingtalk.EffectiveDefaults();
  return DefaultDingTalkConfig();
}
ProbeAgentConfig baseProbeAgent() {
  auto b = baseConfigCopy();
  if (b && legacyProbeAgentMeaningful(b->probe_agent)) return b->probe_agent.EffectiveDefaults();
  return DefaultProbeAgentConfig();
}

// Which config.json the legacy sections are moved out of: the file the process
// loaded, so that the next start does not seed them again from a stale copy.
std::string legacyConfigFile(const std::string& root) {
  std::string loaded = ConfigPath();
  if (!blank(loaded)) return loaded;
  if (!blank(root)) {
    std::string p = joinPath(root, "config.json");
    if (platform::fs::Exists(p)) return p;
  }
  return "config.json";
}

void stripLegacyRuntimeFromConfigJSON(const std::string& root) {
  std::string file = legacyConfigFile(root);
  auto text = platform::fs::ReadFile(file);
  if (!text) return;
  auto doc = pj::Parse(*text);
  if (!doc || !doc->is_object()) return;
  bool removed = false;
  // The pointers refer into doc, which must stay alive and unmodified until out has been filled.
  std::map<std::string, const pj::OrderedJson*> keep;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    if (k == "mail" || k == "dingtalk" || k == "monitor" || k == "probe_agent") {
      removed = true;
      continue;
    }
    keep[k] = &it.value();
  }
  if (!removed) return;
  // Top-level keys sorted; each value keeps its own inner order.
  pj::OrderedJson out = pj::OrderedJson::object();
  for (const auto& [k, v] : keep) out[k] = *v;
  std::string data = pj::MarshalIndent(out, "", "  ") + "\n";
  // If the write fails, the in-memory sections stay too, so memory and config.json still agree.
  if (!platform::fs::WriteFileAtomicKeepStricter(file, data, 0600)) return;
  // Clears the loaded copy as well; otherwise baseConfigCopy would go on reporting the legacy
  // values that were just moved.
  withBaseConfig([](Config& c) {
    c.mail = {};
    c.dingtalk = {};
    c.monitor = {};
    c.probe_agent = {};
  });
}

// Adds the sections the overlay lacks and writes the file once if there were any. Sections already
// stored are kept as they are, so they win over legacy values in config.json.
void ensureRuntimeSeeded(const std::string& root) {
  auto base = baseConfigCopy();
  auto ov = overlayCopy();
  RuntimeConfigFile rec;
  if (ov) rec = *ov;
  rec.updated_at = std::time(nullptr);
  bool changed = !ov.has_value();
  if (!rec.mail) {
    MailConfig m = DefaultMailConfig();
    if (base && legacyMailMeaningful(base->mail)) {
      m = base->mail;
      // A legacy section may have a host but no port; 0 becomes 465 here, the same as in
      // DefaultMailConfig.
      if (m.smtp_port <= 0) m.smtp_port = 465;
      if (m.daily_limit_alert <= 0) m.daily_limit_alert = 180;
    }
    rec.mail = m;
    changed = true;
  }
  if (!rec.monitor) {
    MonitorConfig m = DefaultMonitorConfig();
    if (base && legacyMonitorMeaningful(base->monitor)) {
      m = base->monitor.EffectiveDefaults();
      // Set after the copy, so a legacy section that only gave intervals still starts with the
      // worker on.
      m.worker_enabled = true;
    }
    rec.monitor = m;
    changed = true;
  }
  if (!rec.dingtalk) {
    DingTalkConfig d = DefaultDingTalkConfig();
    if (base && legacyDingTalkMeaningful(base->dingtalk)) d = base->dingtalk.EffectiveDefaults();
    rec.dingtalk = d;
    changed = true;
  }
  if (!rec.probe_agent) {
    ProbeAgentConfig p = DefaultProbeAgentConfig();
    if (base && legacyProbeAgentMeaningful(base->probe_agent)) p = base->probe_agent.EffectiveDefaults();
    rec.probe_agent = p;
    changed = true;
  }
  if (!changed) return;
  // config.json is touched only once the runtime file is written; after a failed write the legacy
  // settings are still there for the next start.
  if (!writeRuntimeFile(rec)) return;
  if (!base) return;
  if (!ov || legacyMailMeaningful(base->mail) || legacyMonitorMeaningful(base->monitor) ||
      legacyDingTalkMeaningful(base->dingtalk) || legacyProbeAgentMeaningful(base->probe_agent))
    stripLegacyRuntimeFromConfigJSON(root);
}

}  // namespace

MailConfig DefaultMailConfig() {
  MailConfig m;
  m.smtp_host = "smtp.gmail.com";
  m.smtp_port = 465;
  m.from_name = "Tilvar";
  m.daily_limit_alert = 180;
  return m;
}

MonitorConfig DefaultMonitorConfig() {
  MonitorConfig m;
  m.worker_enabled = true;
  return m.EffectiveDefaults();
}

DingTalkConfig DefaultDingTalkConfig() {
  DingTalkConfig d;
  d.aggregate_window_sec = 60;
  return d.EffectiveDefaults();
}

ProbeAgentConfig DefaultProbeAgentConfig() { return ProbeAgentConfig{}.EffectiveDefaults(); }

// Decides whether a legacy section was filled in at all. Values such as smtp_port or from_name
// alone don't count, so a section holding just those gives way to the defaults.
bool legacyMailMeaningful(const MailConfig& m) {
  return m.enable || !blank(m.smtp_host) || !blank(m.smtp_user) || !blank(m.smtp_pass) || !blank(m.from_email);
}
bool legacyMonitorMeaningful(const MonitorConfig& m) {
  return m.worker_enabled || m.default_interval_sec > 0 || m.min_interval_sec > 0 || m.max_monitors_per_user > 0 ||
         m.batch_size > 0 || !blank(m.user_agent);
}
bool legacyDingTalkMeaningful(const DingTalkConfig& d) {
  return d.enabled || d.daily_limit_alert > 0 || d.timeout_sec > 0 || !d.webhook_host_allowlist.empty();
}
bool legacyProbeAgentMeaningful(const ProbeAgentConfig& p) {
  return p.enabled || !blank(p.agent_secret) || p.task_batch_size > 0;
}

// Starts from current, or from base when nothing is stored, then lays the patch over it. Text and
// port fields treat blank or non-positive as "not given", so a patch cannot clear them; enable has
// no such state and is always taken from the patch.
MailConfig mergeMailConfig(const MailConfig& base, const MailConfig* current, const MailConfig* patch) {
  MailConfig out = current ? *current : base;
  if (!patch) return out;
  out.enable = patch->enable;
  if (!blank(patch->smtp_host)) out.smtp_host = patch->smtp_host;
  if (patch->smtp_port > 0) out.smtp_port = patch->smtp_port;
  if (!blank(patch->smtp_user)) out.smtp_user = patch->smtp_user;
  // "***" is what MailPassMasked shows in place of the password, so a settings form sent back
  // unchanged must not store the mask.
  if (std::string pass = txt::TrimSpace(patch->smtp_pass); !pass.empty() && pass != "***") out.smtp_pass = pass;
  if (!blank(patch->from_email)) out.from_email = patch->from_email;
  if (!blank(patch->from_name)) out.from_name = patch->from_name;
  if (!blank(patch->alert_email)) out.alert_email = patch->alert_email;
  // Zero is a real value here, and only a negative number keeps the old limit: with 180 stored, 0
  // gives 0 and -1 leaves 180.
  if (patch->daily_limit_alert >= 0) out.daily_limit_alert = patch->daily_limit_alert;
  return out;
}

MonitorConfig mergeMonitorConfig(const MonitorConfig& base, const MonitorConfig* current, const MonitorConfig* patch) {
  MonitorConfig out = current ? *current : base;
  if (!patch) return out;
  out.worker_enabled = patch->worker_enabled;
  // Zero is accepted for this interval, while the fields passed through pos need a value above
  // zero to replace the old one.
  if (patch->default_interval_sec >= 0) out.default_interval_sec = patch->default_interval_sec;
  auto pos = [](std::int64_t& dst, std::int64_t v) {
    if (v > 0) dst = v;
  };
  pos(out.min_interval_sec, patch->min_interval_sec);
  pos(out.default_timeout_sec, patch->default_timeout_sec);
  pos(out.max_monitors_per_user, patch->max_monitors_per_user);
  pos(out.log_retention_days, patch->log_retention_days);
  pos(out.alert_cooldown_sec, patch->alert_cooldown_sec);
  pos(out.alert_max_down_mails, patch->alert_max_down_mails);
  pos(out.scheduler_tick_sec, patch->scheduler_tick_sec);
  pos(out.batch_size, patch->batch_size);
  pos(out.max_concurrent_probes, patch->max_concurrent_probes);
  if (!patch->alert_reminder_intervals_sec.empty())
    out.alert_reminder_intervals_sec = patch->alert_reminder_intervals_sec;
  if (!blank(patch->user_agent)) out.user_agent = patch->user_agent;
  return out;
}

DingTalkConfig mergeDingTalkConfig(const DingTalkConfig& base, const DingTalkConfig* current,
                                   const DingTalkConfig* patch) {
  // Defaults are filled in before the patch, so fields the patch leaves out end up with usable
  // values.
  DingTalkConfig out = (current ? *current : base).EffectiveDefaults();
  if (!patch) return out;
  out.enabled = patch->enabled;
  out.allow_insecure_webhook = patch->allow_insecure_webhook;
  out.at_all_on_down = patch->at_all_on_down;
  if (!patch->webhook_host_allowlist.empty()) out.webhook_host_allowlist = patch->webhook_host_allowlist;
  if (patch->daily_limit_alert >= 0) out.daily_limit_alert = patch->daily_limit_alert;
  if (!blank(patch->message_format)) out.message_format = patch->message_format;
  if (patch->timeout_sec > 0) out.timeout_sec = patch->timeout_sec;
  // A zero window counts as a choice only when a section is already stored; without one it is
  // taken as "not given" and the default from above stays.
  if (patch->aggregate_window_sec > 0 || (patch->aggregate_window_sec == 0 && current))
    out.aggregate_window_sec = patch->aggregate_window_sec;
  return out;
}

ProbeAgentConfig mergeProbeAgentConfig(const ProbeAgentConfig& base, const ProbeAgentConfig* current,
                                       const ProbeAgentConfig* patch) {
  ProbeAgentConfig out = (current ? *current : base).EffectiveDefaults();
  if (!patch) return out;
  out.enabled = patch->enabled;
  if (std::string s = txt::TrimSpace(patch->agent_secret); !s.empty() && s != "***") out.agent_secret = s;
  if (std::string n = txt::TrimSpace(patch->default_node_id); !n.empty()) out.default_node_id = n;
  if (patch->task_batch_size > 0) out.task_batch_size = patch->task_batch_size;
  if (patch->node_offline_sec > 0) out.node_offline_sec = patch->node_offline_sec;
  // Applied a second time so that the patched values go through the same defaulting as the
  // starting ones.
  return out.EffectiveDefaults();
}

// Absent sections are left out rather than written empty, so that decodeRuntimeFile reads them
// back as absent and seeding can still tell they are missing.
pj::OrderedJson runtimeFileJSON(const RuntimeConfigFile& f) {
  pj::OrderedJson o = pj::OrderedJson::object();
  if (f.mail) o["mail"] = mailJSON(*f.mail);
  if (f.dingtalk) o["dingtalk"] = dingTalkJSON(*f.dingtalk);
  if (f.monitor) o["monitor"] = monitorJSON(*f.monitor);
  if (f.probe_agent) o["probe_agent"] = probeAgentJSON(*f.probe_agent);
  o["updated_at"] = f.updated_at;
  return o;
}

// A section that is present but empty still yields an engaged optional with the struct's initial
// values, which counts as stored and is not seeded.
Result<RuntimeConfigFile> decodeRuntimeFile(const pj::OrderedJson& doc) {
  RuntimeConfigFile rec;
  pj::Fields f(doc, "RuntimeConfigFile");
  if (f.present("mail")) {
    rec.mail.emplace();
    f.object("mail", [&](pj::Fields& s) { decodeMail(s, *rec.mail); });
  }
  if (f.present("dingtalk")) {
    rec.dingtalk.emplace();
    f.object("dingtalk", [&](pj::Fields& s) { decodeDingTalk(s, *rec.dingtalk); });
  }
  if (f.present("monitor")) {
    rec.monitor.emplace();
    f.object("monitor", [&](pj::Fields& s) { decodeMonitor(s, *rec.monitor); });
  }
  if (f.present("probe_agent")) {
    rec.probe_agent.emplace();
    f.object("probe_agent", [&](pj::Fields& s) { decodeProbeAgent(s, *rec.probe_agent); });
  }
  f.get("updated_at", rec.updated_at);
  // The section decoders return nothing; their errors are held in f and checked once here, so one
  // bad field rejects the whole file.
  if (auto r = f.result(); !r) return std::unexpected(r.error());
  return rec;
}

void InitRuntimeCache(const std::string& projectRoot) {
  std::string path = joinPath(projectRoot, kRelPath);
  {
    auto& o = overlay();
    std::unique_lock lk(o.mu);
    o.path = path;
  }
  // The path has to be set first, as the reload asks ensurePath for it.
  Reload r = reloadRuntimeFromDisk();
  if (r.result == ReloadResult::Failed) {
    // Keep a broken file for the operator instead of seeding defaults over it.
    std::string aside = path + ".bad-" + std::to_string(std::time(nullptr));
    // Without the rename the seeding write would replace the broken file, so start-up goes on
    // unseeded instead.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      platform::log::printf("warn: runtime settings file {} unreadable ({}); could not move it aside, not seeding",
                            path, r.error);
      return;
    }
    platform::log::printf("warn: runtime settings file {} unreadable ({}); moved to {}", path, r.error, aside);
    // The path is now empty on disk, so this clears the overlay and seeding starts from nothing.
    reloadRuntimeFromDisk();
  }
  ensureRuntimeSeeded(projectRoot);
}

std::string RuntimeConfigPath() { return currentPath(); }

Result<void> SaveRuntimeConfig(const std::optional<MailConfig>& mail, const std::optional<MonitorConfig>& monitor,
                               const std::optional<DingTalkConfig>& dingtalk,
                               const std::optional<ProbeAgentConfig>& probe_agent) {
  auto& o = overlay();
  // Held from reading the overlay to the end of the write; otherwise two saves of different
  // sections could start from the same copy and the later one would drop the earlier one's change.
  std::lock_guard save(o.saveMu);
  ensurePath();
  auto ov = loadRuntimeOverlayCopy();
  RuntimeConfigFile rec;
  if (ov) rec = *ov;
  rec.updated_at = std::time(nullptr);
  // Gives a pointer into ov, or null for an absent section; ov must outlive the merges below.
  auto cur = [](const auto& opt) { return opt ? &*opt : nullptr; };
  if (mail) rec.mail = mergeMailConfig(baseMail(), ov ? cur(ov->mail) : nullptr, &*mail);
  if (monitor) rec.monitor = mergeMonitorConfig(baseMonitor(), ov ? cur(ov->monitor) : nullptr, &*monitor);
  if (dingtalk) rec.dingtalk = mergeDingTalkConfig(baseDingTalk(), ov ? cur(ov->dingtalk) : nullptr, &*dingtalk);
  if (probe_agent)
    rec.probe_agent = mergeProbeAgentConfig(baseProbeAgent(), ov ? cur(ov->probe_agent) : nullptr, &*probe_agent);
  return writeRuntimeFile(rec);
}

// Returns nothing until a base config is loaded, even if the runtime file exists. The result is
// the caller's own copy.
std::optional<Config> GetConfig() {
  reloadRuntimeIfChanged();
  auto cfg = baseConfigCopy();
  if (!cfg) return std::nullopt;
  auto ov = overlayCopy();
  if (!ov) return cfg;
  // The stored section is passed as the patch with no current value, so its blank fields fall
  // through to config.json instead of erasing what is there.
  if (ov->mail) cfg->mail = mergeMailConfig(cfg->mail, nullptr, &*ov->mail);
  if (ov->monitor) cfg->monitor = mergeMonitorConfig(cfg->monitor, nullptr, &*ov->monitor);
  if (ov->dingtalk) cfg->dingtalk = mergeDingTalkConfig(cfg->dingtalk, nullptr, &*ov->dingtalk);
  if (ov->probe_agent) cfg->probe_agent = mergeProbeAgentConfig(cfg->probe_agent, nullptr, &*ov->probe_agent);
  return cfg;
}

// Looks at the merged config, so a password that exists only in config.json is reported too.
std::string MailPassMasked() {
  auto cfg = GetConfig();
  if (cfg && !blank(cfg->mail.smtp_pass)) return "***";
  return "";
}

void resetRuntimeState() {
  auto& o = overlay();
  // Waits for a running save to finish, so the path is not cleared between its merge and its
  // write.
  std::lock_guard save(o.saveMu);
  std::unique_lock lk(o.mu);
  o.path.clear();
  o.file.reset();
  o.loaded = false;
  o.stamp = {};
}

}  // namespace core
