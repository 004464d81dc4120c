/*
 * Carries out the last wizard request: it checks the posted administrator data, opens the
 * configured database, claims the install lock, inserts the administrator row, rewrites
 * config.json and schedules the restart. HandleInstall drives these steps in that order, and a
 * scope guard gives the lock back when the insert or the config write fails. The site URL comes
 * from ResolveInstallSiteURL, which tries several sources and passes each through
 * NormalizeInstallSiteURL. Once config.json is saved, the installation counts as done and later
 * failures are only logged.
 */
#include "install/complete.h"

#include <chrono>
#include <mutex>

#include "core/config.h"
#include "core/install_lock.h"
#include "core/json_body.h"
#include "core/migrations.h"
#include "core/request_helpers.h"
#include "install/db_settings.h"
#include "install/install_i18n.h"
#include "install/lock.h"
#include "install/restart.h"
#include "install/wizard_json.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "user/password.h"

namespace install {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::text::TrimASCIISpaceView(s)); }

// The scheme is in lower case, the host still carries any port but no userinfo and may be empty,
// and the path is either empty or starts with a slash.
struct ParsedURL {
  std::string scheme, host, path;
};

// scheme "://" [userinfo "@"] host [path] [? query] [# fragment]; the path as written.
std::optional<ParsedURL> parseAbsoluteURL(std::string_view s) {
  // A control byte anywhere rejects the whole input, so a line break can't travel on into the
  // stored URL.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, sep);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = s.substr(sep + 3);
  // Query and fragment go first, so a slash inside them isn't taken for the start of the path:
  // "host?next=/a" leaves the authority "host" and no path.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" ends the userinfo, so "a@b@host" leaves "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return std::nullopt;
  return ParsedURL{platform::text::ToLowerASCII(scheme), std::string(authority), std::string(path)};
}

// The path as a URL carries it: bytes outside the safe set percent-encoded.
std::string escapedPath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // "%" counts as a kept byte, so a path that is already encoded isn't encoded twice: "/a%20b"
    // stays as it is, and "/a b" becomes the same text.
    bool keep = std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@%").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string configWriteFailure(const std::string& name) {
  std::string n = name.empty() ? "(install username)" : name;
  return "写入 config.json 的 admin.username 失败，安装未完成。请手动将 config.json 中 admin.username 改为「" + n +
         "」后，方可登录后台。 Failed to write admin.username; install aborted. Manually set config.json "
         "admin.username to \"" +
         n + "\" before admin login.";
}

struct InstallBody {
  std::string admin_username, admin_password, admin_email, site_url;
};

// Only the JSON shape is checked here; HandleInstall tests the four values for being empty.
platform::Result<InstallBody> decodeInstallBody(const platform::http::Request& r) {
  InstallBody b;
  auto decoded = core::decodeJSONBody(r.body, [&](platform::json::Fields& f) {
    f.get("admin_username", b.admin_username)
        .get("admin_password", b.admin_password)
        .get("admin_email", b.admin_email)
        .get("site_url", b.site_url);
  }, installServerTexts(&r));
  if (!decoded) return std::unexpected(decoded.error());
  return b;
}

// Tells the restart task when the answer has been handed over, whichever way the handler ends.
struct AnswerMark {
  ~AnswerMark() { answerWritten(); }
};

}  // namespace

// An empty result means "not usable", which callers test instead of an error. Trailing slashes are
// stripped and one is added back, so the path "/blog//" ends as "/blog/" and a missing path as
// "/". The host keeps the case it was typed in.
std::string NormalizeInstallSiteURL(std::string_view raw) {
  std::string t = trimmed(raw);
  if (t.empty()) return "";
  auto u = parseAbsoluteURL(t);
  if (!u) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  std::string host = trimmed(u->host);
  if (host.empty()) return "";
  std::string path = escapedPath(u->path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->scheme + "://" + host + path + "/";
}

// A source that doesn't normalise is passed over and the next one tried, so a mistyped posted URL
// doesn't end the search.
std::string ResolveInstallSiteURL(const Request& r, std::string_view posted) {
  if (auto u = NormalizeInstallSiteURL(posted); !u.empty()) return u;
  // Browsers may send the Origin "null"; with the slash added it still has no "://", so it
  // normalises to nothing and the Referer is tried next.
  if (std::string origin = trimmed(r.header.get("Origin")); !origin.empty())
    if (auto u = NormalizeInstallSiteURL(origin + "/"); !u.empty()) return u;
  if (std::string ref = trimmed(r.header.get("Referer")); !ref.empty()) {
    // Only scheme and host are taken, because the Referer's path belongs to the page that sent the
    // request and not to the site root.
    if (auto p = parseAbsoluteURL(ref); p && !p->host.empty())
      if (auto u = NormalizeInstallSiteURL(p->scheme + "://" + p->host + "/"); !u.empty()) return u;
  }
  std::string scheme = r.tls || platform::text::ToLowerASCII(r.header.get("X-Forwarded-Proto")) == "https" ? "https" : "http";
  std::string host;
  if (std::string fwd = r.header.get("X-Forwarded-Host"); !trimmed(fwd).empty())
    host = trimmed(std::string_view(fwd).substr(0, fwd.find(',')));
  else
    host = trimmed(r.host);
  if (!host.empty()) return NormalizeInstallSiteURL(scheme + "://" + host + "/");
  return "";
}

std::string generateRandomString(std::size_t n) {
  // Base64 turns 3 bytes into 4 characters, and the extra byte covers the rounding down. For n =
  // 48 this makes 37 bytes, which encode to at least 50 characters, cut to 48 below.
  std::string buf(n * 3 / 4 + 1, '\0');
  if (!platform::crypto::fillRandom(buf.data(), buf.size())) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    platform::log::printf("警告: 随机数生成失败，使用时间戳: {}", "RAND_bytes failed");
    return fmt::format("{}_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                       std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  std::string s = platform::crypto::base64URLEncode(buf);
  return s.size() > n ? s.substr(0, n) : s;
}

// The match is by substring and ignores case, so "Please-Change-123" counts as a placeholder just
// as an empty or blank value does.
bool siteSecretNeedsGenerate(std::string_view stored) {
  std::string v = platform::text::ToLowerASCII(trimmed(stored));
  if (v.empty()) return true;
  for (const char* p : {"please-change", "change-me", "change_me", "changeme", "your_token", "default_secret",
                        "morlatch_change_me"})
    if (v.find(p) != std::string::npos) return true;
  return false;
}

platform::Result<void> saveAdminConfigToFile(std::string_view usernameArg, std::string_view siteURL) {
  std::string file = core::ConfigFilePath();
  auto cfg = core::LoadConfig(file);
  if (!cfg) return platform::wrap("load config", cfg.error());
  std::string username = trimmed(usernameArg);
  // HandleInstall has already refused a blank name, but this function can be called on its own and
  // must not write one.
  if (username.empty()) return platform::fail("empty admin username");
  cfg->admin.username = username;
  platform::log::printf("[install] admin.username={}", username);
  // A URL that doesn't normalise leaves the stored site_url untouched.
  if (std::string u = NormalizeInstallSiteURL(siteURL); !u.empty()) {
    cfg->admin.site_url = u;
    platform::log::printf("[install] site_url={}", u);
  }
  // A usable secret is kept, so repeating the step after a failure doesn't replace one that is
  // already in place.
  if (siteSecretNeedsGenerate(cfg->app.item_url_secret)) {
    cfg->app.item_url_secret = "tilvar_" + generateRandomString(48);
    platform::log::printf("[install] generated ItemURLSecret (length: {})", cfg->app.item_url_secret.size());
  }
  if (auto r = core::SaveConfig(file, *cfg); !r) return r;
  // The saved file is loaded again at once, so a config.json that the loader rejects fails this
  // request instead of first showing at the restart.
  if (auto again = core::LoadConfig(file); !again) return platform::wrap("reload config", again.error());
  return {};
}

void HandleInstall(Request& r, ResponseWriter& w) {
  // Declared first so that it is destroyed last, after the lock guard and the mutex: answerWritten
  // runs on each return path, the early failures included.
  AnswerMark mark;
  w.header().set("Content-Type", "application/json");
  auto fail = [&](std::string message, std::optional<std::string> error = std::nullopt) {
    Json j = {{"success", false}, {"message", std::move(message)}};
    if (error) j["error"] = *error;
    writeInstallJSON(w, j);
  };
  constexpr const char* kInstalled = "System is already installed. To reinstall, remove ./cache/install.lock first.";
  if (core::IsInstalled()) return fail(kInstalled);
  if (rejectForeignWizardPost(r, w)) return;
  // One installation at a time; the exclusive lock file below also holds across processes.
  static std::mutex installMu;
  std::lock_guard one(installMu);
  // Asked again under the mutex, because another request may have finished the installation while
  // this one was waiting.
  if (core::IsInstalled()) return fail(kInstalled);

  auto body = decodeInstallBody(r);
  if (!body) return fail("Invalid request parameters", body.error().message);
  // A name of blanks would become an empty administrator name.
  if (trimmed(body->admin_username).empty() || body->admin_password.empty() || body->admin_email.empty())
    return fail("Admin information is incomplete");

  auto opened = readInstallDatabaseConfig();
  if (!opened) return writeInstallJSON(w, opened.error().toJson());
  // The pool belongs to opened and is closed when the handler returns, so db must not be kept
  // beyond it.
  auto& db = *opened->db;

  std::string username = trimmed(body->admin_username);
  // Only a found id stops the request here; a failed query goes on to the insert, which reports
  // its own error.
  if (auto taken = db.GetOnePrepared("SELECT id FROM tl_users WHERE username = ?", {username});
      taken && !taken->isNull())
    return fail("Admin username already exists");

  std::string clientIP = core::getClientIP(r);
  // Hashing can fail, so it comes before the lock is claimed and leaves nothing to undo.
  auto hash = user::HashPassword(body->admin_password);
  if (!hash) return fail("加密密码失败", hash.error().message);

  // Claimed before any row is written: a second installation finds the site installed.
  bool installed = false;
  if (auto l = claimInstallLock(installed); !l)
    return installed ? fail(kInstalled) : fail("Failed to create install lock file", l.error().message);
  bool done = false;
  // Gives the lock back on each return before done is set, so the wizard can be run again after a
  // failed insert or config write.
  struct Unclaim {
    bool& done;
    ~Unclaim() {
      if (!done) releaseInstallLock();
    }
  } unclaim{done};

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Values follow the column list by position. One time in Unix seconds fills all four time
  // columns, and the client address fills both reg_ip and last_ip.
  auto id = db.InsertPrepared(
      "INSERT INTO tl_users (username, email, password, role, status, reg_ip, reg_time, last_ip, last_time, "
      "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      {username, body->admin_email, *hash, 1, 1, clientIP, now, clientIP, now, now, now});
  if (!id) return fail("Failed to create admin account", id.error().message);

  std::string siteURL = ResolveInstallSiteURL(r, body->site_url);
  if (auto s = saveAdminConfigToFile(username, siteURL); !s) return fail(configWriteFailure(username), s.error().message);

  // From here on the lock stays: the row and config.json are both written, so the steps below log
  // their failures and don't turn the answer into an error.
  done = true;
  if (auto m = MarkNeedRestart(); !m)
    platform::log::printf("[install] failed to write need_restart flag: {}", m.error().message);
  if (auto m = core::StampAllSchemaMigrationsDB(&db); !m)
    platform::log::printf("[install] stamp schema migrations: {}", m.error().message);

  bool autoRestart = ScheduleInstallSelfRestart();
  // Normalising siteURL a second time changes nothing, since "%" is kept and the single trailing
  // slash is stripped and added again.
  Json data = {{"user_id", *id},
               {"username", username},
               {"email", body->admin_email},
               {"database_type", "MySQL"},
               {"database_name", opened->cfg.database.database},
               {"site_url", NormalizeInstallSiteURL(siteURL)},
               {"auto_restart", autoRestart}};
  writeInstallJSON(w, {{"success", true},
                       {"message", autoRestart ? "安装成功。请记下管理员帐号与密码；服务就绪后点击「进入首页」（不会自动跳转）。"
                                               : "Installation completed successfully."},
                       {"data", data}});
}

}  // namespace install
