/*
 * Reads, completes, saves and tests the database settings in config.json for the wizard.
 * HandleInstallDatabaseOptions shows the current settings, and HandleCheckConfig merges posted
 * ones, saves them and then tries a connection. Both load through LoadConfig and can fall back to
 * defaults, while readInstallDatabaseConfig decodes the file as it stands and hands an open pool
 * to its caller. All of them use the path from configFile, so what one request saves is what the
 * next one reads.
 */
#include "install/db_settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/config.h"
#include "core/config_json.h"
#include "core/database.h"
#include "install/install_i18n.h"
#include "install/lock.h"
#include "install/wizard_json.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace install {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::text::TrimASCIISpaceView(s)); }

// The file the process was started with: the restart after installation loads it.
std::string configFile() { return core::ConfigFilePath(); }

// True only when the file doesn't exist. One that exists but can't be read or parsed isn't
// missing, and HandleCheckConfig relies on this to avoid replacing it with defaults. errno is
// looked at only after stat has failed.
bool configMissing() {
  struct stat st {};
  return ::stat(configFile().c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

core::Config defaultInstallConfig() {
  core::Config cfg;
  cfg.server.host = "0.0.0.0";
  cfg.server.port = 8282;
  cfg.database.host = "127.0.0.1";
  cfg.database.port = "3306";
  cfg.database.user = "root";
  cfg.database.database = "tilvar";
  cfg.database.charset = "utf8mb4";
  cfg.database.collation = "utf8mb4_unicode_ci";
  core::EnsureIPGeoDefaults(&cfg);
  return cfg;
}

// Fields that hold a value are left alone, so running it again changes nothing; a null cfg is
// ignored.
void normalizeInstallDatabase(core::Config* cfg) {
  if (!cfg) return;
  auto& d = cfg->database;
  if (d.database.empty()) d.database = "tilvar";
  if (d.host.empty()) d.host = "127.0.0.1";
  if (d.port.empty()) d.port = "3306";
  if (d.charset.empty()) d.charset = "utf8mb4";
  if (d.collation.empty()) d.collation = "utf8mb4_unicode_ci";
  if (trimmed(d.user).empty()) d.user = "root";
}

// Lets a setting be posted under either of two keys: a blank first value gives way to the second,
// so "  " and " h " yield "h".
std::string installDBField(std::string_view first, std::string_view second) {
  std::string f = trimmed(first);
  return f.empty() ? trimmed(second) : f;
}

platform::Result<installDBBody> decodeInstallDBBody(std::string_view body, const core::Translate& tr) {
  installDBBody b;
  // Both spellings of each setting land in fields of their own; applyInstallDatabaseJSON chooses
  // between them.
  auto decoded = core::decodeJSONBody(body, [&](platform::json::Fields& f) {
    f.get("db_host", b.db_host).get("host", b.host);
    f.get("db_port", b.db_port).get("port", b.port);
    f.get("db_user", b.db_user).get("user", b.user);
    f.get("db_pass", b.db_pass).get("password", b.password);
    f.get("db_name", b.db_name).get("database", b.database);
  }, tr ? tr : installServerTexts(nullptr));
  if (!decoded) return std::unexpected(decoded.error());
  return b;
}

platform::Result<void> applyInstallDatabaseJSON(core::Config* cfg, const installDBBody& body) {
  if (!cfg) return platform::fail("invalid argument");
  auto& d = cfg->database;
  core::Config before;
  before.database = d;
  normalizeInstallDatabase(&before);
  // A blank posted value keeps the stored one, so a body with only some of the keys changes only
  // those.
  auto take = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  take(d.host, installDBField(body.db_host, body.host));
  take(d.port, installDBField(body.db_port, body.port));
  take(d.user, installDBField(body.db_user, body.user));
  take(d.database, installDBField(body.db_name, body.database));
  // The password is kept exactly as typed; a blank one never clears the stored one.
  const std::string& pass = trimmed(body.db_pass).empty() ? body.password : body.db_pass;
  // Must run before the comparison below, so that both sides have had their blanks filled in the
  // same way.
  normalizeInstallDatabase(cfg);
  if (!trimmed(pass).empty()) {
    d.password = pass;
  } else if (d.host != before.database.host || d.port != before.database.port || d.user != before.database.user) {
    // The stored password belongs to the server and account it was typed for; sent
    // elsewhere it would reach whoever runs that server.
    d.password.clear();
  }
  // Saving comes before any connection test, so the settings stay in config.json even when
  // HandleCheckConfig then fails to connect.
  return core::SaveConfig(configFile(), *cfg);
}

// The blanks are filled in the caller's cfg, so the name returned is the one the connection used.
// The pool is closed at once, as only the success of opening matters.
platform::Result<std::string> probeInstallMySQL(core::Config& cfg) {
  normalizeInstallDatabase(&cfg);
  auto db = core::OpenMySQL(&cfg);
  if (!db) return std::unexpected(db.error());
  (void)(*db)->Close();
  return cfg.database.database;
}

// Moving the struct leaves the source's db null, so the pool is closed once, by the last holder.
// This is what lets readInstallDatabaseConfig return its local object without closing the pool on
// the way out.
InstallDatabase::~InstallDatabase() {
  if (db) (void)db->Close();
}

Json InstallDBFailure::toJson() const {
  Json j = {{"success", false}, {"message", message}};
  if (error) j["error"] = *error;
  return j;
}

std::expected<InstallDatabase, InstallDBFailure> readInstallDatabaseConfig() {
  auto text = platform::fs::ReadFile(configFile());
  if (!text)
    return std::unexpected(
        InstallDBFailure{"Failed to read config file. Please configure config.json first.", text.error().message});
  core::Config cfg;
  auto doc = platform::json::Parse(*text);
  if (!doc) return std::unexpected(InstallDBFailure{"Failed to parse config file", doc.error().message});
  if (auto r = core::decodeConfig(*doc, cfg); !r)
    return std::unexpected(InstallDBFailure{"Failed to parse config file", r.error().message});
  auto& d = cfg.database;
  if (d.database.empty()) d.database = "tilvar";
  if (d.host.empty()) d.host = "127.0.0.1";
  if (d.port.empty()) d.port = "3306";
  // Unlike normalizeInstallDatabase, a blank user is refused and not replaced by "root", so a
  // config.json without an account stops here instead of connecting under a default one.
  if (trimmed(d.user).empty())
    return std::unexpected(
        InstallDBFailure{"Database user not configured. Please configure config.json first.", std::nullopt});
  if (d.charset.empty()) d.charset = "utf8mb4";
  auto db = core::OpenMySQL(&cfg);
  if (!db) return std::unexpected(InstallDBFailure{"Database connection failed", db.error().message});
  InstallDatabase out;
  out.db = *db;
  // d refers into cfg, so neither may be used after this move; OpenMySQL needed cfg before it.
  out.cfg = std::move(cfg);
  return out;
}

void HandleInstallDatabaseOptions(Request& r, ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  if (r.method != "GET") return methodNotAllowed(w);
  if (rejectInstallMutationIfInstalled(w)) return;
  core::Config cfg;
  bool hasPassword = false;
  // A config that doesn't load is no error for this request: the form is then shown with the
  // defaults and has_password false.
  if (auto loaded = core::LoadConfig(configFile()); loaded) {
    cfg = std::move(*loaded);
    normalizeInstallDatabase(&cfg);
    // The answer tells only whether a password is stored; the password itself is never put into
    // it.
    hasPassword = !trimmed(cfg.database.password).empty();
  } else {
    cfg = defaultInstallConfig();
  }
  writeInstallJSON(w, {{"success", true},
                       {"database_type", "mysql"},
                       {"mysql",
                        {{"host", cfg.database.host},
                         {"port", cfg.database.port},
                         {"user", cfg.database.user},
                         {"database", cfg.database.database},
                         {"has_password", hasPassword}}}});
}

void HandleCheckConfig(Request& r, ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  if (r.method != "GET" && r.method != "POST") return methodNotAllowed(w);
  if (rejectInstallMutationIfInstalled(w)) return;
  bool post = r.method == "POST";
  // Only a POST writes config.json, so a GET passes without this check.
  if (post && rejectForeignWizardPost(r, w)) return;

  core::Config cfg;
  if (auto loaded = core::LoadConfig(configFile()); loaded) {
    cfg = std::move(*loaded);
  } else {
    bool missing = configMissing();
    // Defaults are the starting point only for a POST with no file yet. A file that exists but
    // doesn't load is reported and left as it is, and a GET reports the missing file through
    // config_missing.
    if (!(post && missing)) {
      return writeInstallJSON(w, {{"success", false},
                                  {"message", "Failed to read config file"},
                                  {"error", loaded.error().message},
                                  {"config_missing", missing}});
    }
    cfg = defaultInstallConfig();
  }

  if (post) {
    auto saveFailed = [&](const platform::Error& e) {
      writeInstallJSON(w, {{"success", false}, {"message", "Failed to save database choice"}, {"error", e.message}});
    };
    auto body = decodeInstallDBBody(r.body, installServerTexts(&r));
    if (!body) return saveFailed(body.error());
    if (auto s = applyInstallDatabaseJSON(&cfg, *body); !s) return saveFailed(s.error());
  }

  // A GET tests the stored settings, a POST the ones it has just saved.
  auto name = probeInstallMySQL(cfg);
  if (!name) {
    // config_missing is false because the file was either loaded above or has just been written.
    return writeInstallJSON(w, {{"success", false},
                                {"message", "Database connection failed"},
                                {"error", name.error().message},
                                {"config_missing", false}});
  }
  writeInstallJSON(w, {{"success", true},
                       {"message", "MySQL configuration OK, connection successful"},
                       {"database_type", "MySQL"},
                       {"database_name", *name}});
}

}  // namespace install
