/*
 * Holds the configuration tree in memory and keeps it in step with its JSON file. LoadConfig comes
 * first: it decodes the file, fills defaults and installs the tree as the base, and until then
 * readers get nothing or a fallback. SaveConfig writes a tree and then installs it, while
 * UpdateAndSave edits the base in place and saves a copy through SaveConfig. The site accessors
 * read the merged copy from GetConfig. Where both locks are needed, saveMu is taken before mu, and
 * mu is released before config.json is read or written.
 */
#include "core/config.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/config_json.h"
#include "core/logo.h"
#include "core/official_brand.h"
#include "core/runtime_config.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace core {

namespace txt = platform::text;
using platform::Result;

namespace {

// Everything but saveMu is read and written under mu. saveMu is recursive because UpdateAndSave
// holds it while calling SaveConfig, which locks it again.
struct State {
  std::shared_mutex mu;      // the configuration lock: base + path
  std::optional<Config> base;
  // base->server.trusted_proxies, kept apart so a request reads it without copying the tree.
  std::shared_ptr<const std::vector<platform::net::IPPrefix>> trusted;
  std::string path;
  std::string startPath;        // the file named on the command line
  std::recursive_mutex saveMu;  // one write-and-rename of config.json at a time
};

State& state() {
  static State s;
  return s;
}

// Called with the configuration lock held for writing, after every change of base.
void refreshTrusted(State& st) {
  // Each refresh makes a new vector, so a request still holding the old pointer keeps a valid
  // list. A key that is present but empty gives a pointer to an empty list, which is not the same
  // as nullptr.
  if (st.base && st.base->server.trusted_proxies)
    st.trusted = std::make_shared<const std::vector<platform::net::IPPrefix>>(*st.base->server.trusted_proxies);
  else
    st.trusted.reset();
}

// A path of only spaces counts as blank, but any other path is passed on untrimmed.
std::string defaultPath(std::string_view p) { return txt::TrimSpaceView(p).empty() ? "config.json" : std::string(p); }

// Where saves from the running site go: the file the process loaded.
std::string savePath() {
  auto p = ConfigPath();
  return defaultPath(p);
}

const char* const kPartnerNames[] = {"kstilvar", "凯斯网站监控", "凯斯网站监控系统", "凯斯网站监控(kstilvar)",
                                     "凯斯网站监控系统(kstilvar)"};

// Only the input is lower-cased, so entries of kPartnerNames must be written in lower case to
// match.
bool isPartnerName(std::string_view trimmed) {
  std::string lower = txt::ToLower(trimmed);
  for (const char* n : kPartnerNames)
    if (lower == n) return true;
  return false;
}

constexpr const char* kLegacyRuntimeKeys[] = {"mail", "dingtalk", "monitor", "probe_agent"};

// Legacy runtime sections still in the file stay there: only the move into the runtime
// settings file removes them, after that file was written. Dropping them on an earlier
// save (the ipgeo rewrite at load, a wizard or settings save) would lose them for good
// when the runtime file then cannot be written.
void keepLegacyRuntimeSections(const std::string& path, platform::json::OrderedJson& out) {
  // Reads the file that is about to be replaced. If it is missing, does not parse or is no object,
  // there is nothing to carry over and out stays as it is.
  auto text = platform::fs::ReadFile(path);
  if (!text) return;
  auto doc = platform::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  // Taken from the file and not from memory: coreConfigFileJSON does not write these sections, so
  // this is their only way into the new file.
  for (const char* k : kLegacyRuntimeKeys)
    if (auto it = doc->find(k); it != doc->end()) out[k] = *it;
}

}  // namespace

// Errors in reading, parsing or decoding return before the shared state is touched, so a failed
// reload leaves the earlier configuration in force.
Result<Config> LoadConfig(const std::string& pathArg) {
  std::string path = defaultPath(pathArg);
  auto text = platform::fs::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = platform::json::Parse(*text);
  if (!doc) return std::unexpected(doc.error());
  Config cfg;
  if (auto r = decodeConfig(*doc, cfg); !r) return std::unexpected(r.error());

  if (cfg.database.charset.empty()) cfg.database.charset = "utf8mb4";
  if (cfg.database.collation.empty()) cfg.database.collation = "utf8mb4_unicode_ci";
  if (cfg.server.host.empty()) cfg.server.host = "0.0.0.0";
  if (cfg.server.port == 0) cfg.server.port = 8282;
  NormalizeAppLogoFields(&cfg.app);

  // Asked of the file before the blanks in cfg are filled. A rewrite follows when either the file
  // or cfg lacked a path.
  bool complete = diskIPGeoPathsComplete(path);
  bool added = EnsureIPGeoDefaults(&cfg);
  {
    auto& st = state();
    // The block releases mu before SaveConfig locks it again; std::shared_mutex is not recursive,
    // so holding it on would deadlock.
    std::unique_lock lk(st.mu);
    st.base = cfg;
    st.path = path;
    refreshTrusted(st);
  }
  if (added || !complete) {
    if (auto r = SaveConfig(path, cfg); !r)
      platform::log::printf("Warning: persist ipgeo defaults on load failed: {}", r.error().message);
    else
      platform::log::printf("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
  }
  return cfg;
}

// Blank ipgeo paths are filled in the caller's cfg too. The path is not remembered: later updates
// still go to the file LoadConfig read.
Result<void> SaveConfig(const std::string& path, Config& cfg) {
  auto& st = state();
  std::lock_guard save(st.saveMu);
  EnsureIPGeoDefaults(&cfg);
  auto doc = coreConfigFileJSON(cfg);
  keepLegacyRuntimeSections(path, doc);
  std::string text = platform::json::MarshalIndent(doc, "", "  ") + "\n";
  // The file holds the database password and the site secret.
  if (auto r = platform::fs::WriteFileAtomicKeepStricter(path, text, 0600); !r) return r;
  // Reached only after the write succeeded, so a failed save does not install cfg.
  std::unique_lock lk(st.mu);
  st.base = cfg;
  refreshTrusted(st);
  return {};
}

Result<void> UpdateAndSave(const std::function<Result<void>(Config&)>& mutator) {
  auto& st = state();
  // Held from the edit to the end of the write, so two updates cannot overwrite each other's file.
  // mu covers only the edit and the copy, which lets readers go on during the disk work.
  std::lock_guard save(st.saveMu);
  Config copy;
  std::string path;
  {
    std::unique_lock lk(st.mu);
    if (!st.base) return platform::fail("config nil");
    if (mutator) {
      auto r = mutator(*st.base);
      // Runs before the result is looked at, because a failing mutator may already have changed
      // the proxy list.
      refreshTrusted(st);
      if (!r) return r;
    }
    copy = *st.base;
    path = defaultPath(st.path);
  }
  return SaveConfig(path, copy);
}

std::string ConfigPath() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.path;
}

void SetConfigFilePath(const std::string& path) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  st.startPath = path;
}

std::string ConfigFilePath() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return defaultPath(st.startPath);
}

std::optional<Config> baseConfigCopy() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.base;
}

// fn is skipped when nothing is loaded. It runs under mu, so it must not call ConfigPath,
// baseConfigCopy or anything else that takes that lock.
void withBaseConfig(const std::function<void(Config&)>& fn) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  if (st.base) fn(*st.base);
  refreshTrusted(st);
}

std::shared_ptr<const std::vector<platform::net::IPPrefix>> TrustedProxyRanges() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.trusted;
}

// With the file at /srv/app/config.json, "data/a" and "/data/a" both give /srv/app/data/a, and
// "../x/" gives /srv/x. Blank input gives "". If no absolute path can be formed, p comes back
// trimmed but unresolved.
std::string ResolveUnderConfigDir(std::string_view pIn) {
  std::string p = txt::TrimSpace(pIn);
  if (p.empty()) return "";
  std::string cfgPath = defaultPath(txt::TrimSpaceView(ConfigPath()).empty() ? "" : ConfigPath());
  std::error_code ec;
  auto abs = std::filesystem::absolute(cfgPath, ec);
  if (ec) return p;
  // Plain joining: a leading "/" in p does not make it absolute here.
  std::string joined = abs.parent_path().string() + "/" + p;
  // Works on the text alone, so symbolic links are not followed. A trailing slash survives this
  // step and is cut below.
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool EnsureIPGeoDefaults(Config* cfg) {
  if (!cfg) return false;
  bool added = false;
  if (txt::TrimSpaceView(cfg->ipgeo.v4_xdb_path).empty()) {
    cfg->ipgeo.v4_xdb_path = kDefaultIPGeoV4Path;
    added = true;
  }
  if (txt::TrimSpaceView(cfg->ipgeo.v6_xdb_path).empty()) {
    cfg->ipgeo.v6_xdb_path = kDefaultIPGeoV6Path;
    added = true;
  }
  return added;
}

// Any failure to read or decode counts as incomplete, which makes the callers attempt a rewrite.
bool diskIPGeoPathsComplete(const std::string& pathArg) {
  auto text = platform::fs::ReadFile(defaultPath(pathArg));
  if (!text) return false;
  auto doc = platform::json::Parse(*text);
  if (!doc) return false;
  IPGeoConfig g;
  platform::json::Fields f(*doc, "Config");
  f.object("ipgeo", [&](platform::json::Fields& s) { decodeIPGeo(s, g); });
  if (!f.result()) return false;
  return !txt::TrimSpaceView(g.v4_xdb_path).empty() && !txt::TrimSpaceView(g.v6_xdb_path).empty();
}

void PersistIPGeoDefaultsIfNeeded() {
  auto cfg = GetConfig();
  if (!cfg) return;
  std::string path = savePath();
  // The defaults go into a local copy here, only to learn whether one was missing.
  if (!EnsureIPGeoDefaults(&*cfg) && diskIPGeoPathsComplete(path)) return;
  // Save the base tree (not the merged copy) so runtime values stay out of the base.
  auto base = baseConfigCopy();
  if (!base) return;
  EnsureIPGeoDefaults(&*base);
  if (auto r = SaveConfig(path, *base); !r)
    platform::log::printf("Warning: persist ipgeo defaults failed: {}", r.error().message);
  else
    platform::log::printf("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
}

// A configured address wins. Otherwise it is the loopback address with the server port, where zero
// or a negative port counts as 8282.
std::string SiteURL() {
  auto cfg = GetConfig();
  if (!cfg) return "http://127.0.0.1:8282";
  auto u = txt::TrimSpace(cfg->admin.site_url);
  if (!u.empty()) return u;
  auto port = cfg->server.port > 0 ? cfg->server.port : 8282;
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string LanguageDefault() {
  auto cfg = GetConfig();
  return cfg ? txt::TrimSpace(cfg->language.default_) : "";
}

bool LanguageSwitchEnabled() {
  auto cfg = GetConfig();
  return cfg && cfg->language.enable_switch;
}

std::string AppSiteName() {
  auto cfg = GetConfig();
  std::string name = cfg ? txt::TrimSpace(cfg->app.name) : "";
  // A blank name counts as stock, so a missing configuration, an empty name and the other
  // edition's name all end in the default text; a custom name is kept.
  if (isStockSiteLogo(name) || isOppositeBrandPackLogo(name)) return DefaultSiteLogoText();
  return name;
}

std::string AppSiteKeywords() {
  auto cfg = GetConfig();
  std::string k = cfg ? txt::TrimSpace(cfg->app.keywords) : "";
  if (!k.empty()) return k;
  return "网站监控,可用性监控,HTTP监控,宕机告警,website monitoring,uptime monitoring,HTTP monitoring";
}

std::string AppSiteDescription() {
  auto cfg = GetConfig();
  std::string d = cfg ? txt::TrimSpace(cfg->app.description) : "";
  if (!d.empty()) return d;
  return "多用户 HTTP 可用性监控，异常邮件告警 / Multi-user HTTP uptime monitoring with email alerts";
}

std::string DefaultSiteLogoText() { return RecordedIsPartner() ? "凯斯网站监控(KsTilvar)" : "Tilvar"; }

std::string ResolveDisplayLogoText(std::string_view text) {
  auto t = txt::TrimSpace(text);
  return t.empty() ? DefaultSiteLogoText() : t;
}

bool isStockSiteLogo(std::string_view nameIn) {
  auto name = txt::TrimSpaceView(nameIn);
  if (name.empty() || name == DefaultSiteLogoText()) return true;
  if (RecordedIsPartner()) return isPartnerName(name);
  return txt::EqualFold(name, "Tilvar");
}

// A blank name belongs to no edition here; isStockSiteLogo is the one that claims it.
bool isOppositeBrandPackLogo(std::string_view nameIn) {
  auto name = txt::TrimSpaceView(nameIn);
  if (name.empty()) return false;
  if (RecordedIsPartner()) return txt::EqualFold(name, "Tilvar");
  return isPartnerName(name);
}

void ResetConfigState() {
  auto& st = state();
  {
    // Waits for a running save, which could otherwise install its tree again after the reset.
    std::lock_guard save(st.saveMu);
    std::unique_lock lk(st.mu);
    st.base.reset();
    st.trusted.reset();
    st.path.clear();
    st.startPath.clear();
  }
  resetRuntimeState();
}

}  // namespace core
