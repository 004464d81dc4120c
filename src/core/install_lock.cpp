/*
 * Tells an installed site from a new one by the lock file, and creates that file for a deployment
 * whose database already has users. EnsureInstallLockForExisting goes from cheap to costly checks:
 * lock, configuration, connection, table, row count, and only then the folder and the file. The
 * first step that fails returns false.
 */
#include "core/install_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/brand.h"
#include "core/config.h"
#include "core/database.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"

namespace core {

namespace {

constexpr const char* kLockPath = kInstallLockPath;

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A failed query gives -1, which the callers' tests treat like a count of zero, so a database
// error does not lead to a lock being written.
int64_t countValue(Database& db, std::string_view sql) {
  auto v = db.GetOnePrepared(sql);
  if (!v) return -1;
  // Integers as they are, text parsed, anything else (or no row) 0.
  if (v->isInt() || v->isString()) return toInt64(*v);
  return 0;
}

}  // namespace

bool IsInstalled() {
  struct stat st {};
  return stat(kInstallLockPath, &st) == 0;
}

std::string installLockBody() { return GetProductName() + " (" + GetProductCode() + ") installed!\n"; }

bool EnsureInstallLockForExisting(const std::string& configPath) {
  if (IsInstalled()) return true;
  auto cfg = LoadConfig(configPath);
  if (!cfg || trimmed(cfg->database.database).empty()) return false;
  auto db = OpenMySQL(&*cfg);
  if (!db) return false;
  // Closes the connection on each return below. It holds its own shared_ptr, so the database
  // object still exists when Close runs.
  struct Closer {
    std::shared_ptr<Database> db;
    ~Closer() { (void)db->Close(); }
  } closer{*db};

  // The table is looked up first, so that the user count is not sent to a database without it.
  if (countValue(**db,
                 "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
                 "'tl_users'") <= 0)
    return false;
  if (countValue(**db, "SELECT COUNT(*) FROM tl_users") < 1) return false;

  struct stat st {};
  // An existing ./cache is fine when it is a folder. When it is a plain file, the error is logged
  // as "not a directory" rather than "file exists".
  if (mkdir("./cache", 0755) != 0 && !(errno == EEXIST && stat("./cache", &st) == 0 && S_ISDIR(st.st_mode))) {
    int e = errno == EEXIST ? ENOTDIR : errno;
    platform::log::printf("[install] auto-create install.lock mkdir failed: mkdir ./cache: {}", std::strerror(e));
    return false;
  }
  if (auto w = platform::fs::WriteFile(kLockPath, installLockBody(), 0644); !w) {
    platform::log::printf("[install] auto-create install.lock failed: {}", w.error().message);
    return false;
  }
  platform::log::printf("[install] existing deployment detected — wrote cache/install.lock");
  return true;
}

}  // namespace core
