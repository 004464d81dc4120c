#include "core/install_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/brand.h"
#include "core/config.h"
#include "core/database.h"
#include "platform/log/log.h"

namespace core {

namespace {

constexpr const char* kLockPath = kInstallLockPath;

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

int64_t countValue(Database& db, std::string_view sql) {
  auto v = db.GetOnePrepared(sql);
  if (!v) return -1;
  // Integers as they are, text parsed, anything else (or no row) 0.
  if (v->isInt() || v->isString()) return toInt64(*v);
  return 0;
}

// Writes the whole body; errors read like Go's os.WriteFile ones.
bool writeFile(const char* path, const std::string& body, std::string& err) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = fmt::format("open {}: {}", path, std::strerror(errno));
    return false;
  }
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fmt::format("write {}: {}", path, std::strerror(errno));
      close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  return true;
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
  struct Closer {
    std::shared_ptr<Database> db;
    ~Closer() { (void)db->Close(); }
  } closer{*db};

  if (countValue(**db,
                 "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
                 "'tl_users'") <= 0)
    return false;
  if (countValue(**db, "SELECT COUNT(*) FROM tl_users") < 1) return false;

  struct stat st {};
  if (mkdir("./cache", 0755) != 0 && !(errno == EEXIST && stat("./cache", &st) == 0 && S_ISDIR(st.st_mode))) {
    int e = errno == EEXIST ? ENOTDIR : errno;
    platform::log::printf("[install] auto-create install.lock mkdir failed: mkdir ./cache: {}", std::strerror(e));
    return false;
  }
  std::string err;
  if (!writeFile(kLockPath, installLockBody(), err)) {
    platform::log::printf("[install] auto-create install.lock failed: {}", err);
    return false;
  }
  platform::log::printf("[install] existing deployment detected — wrote cache/install.lock");
  return true;
}

}  // namespace core
