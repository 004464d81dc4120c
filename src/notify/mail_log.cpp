/*
 * Turns a finished send into one JSON line and appends it to a file named after the local day.
 * writeMailLog formats the line, creates the directory if needed, then opens, writes and closes
 * the file on each call, so no descriptor or other state is kept between calls.
 */
#include "notify/mail_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "platform/json/json.h"

namespace notify {

namespace {

std::string localFormat(std::int64_t now, const char* fmt) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// mkdir -p with mode 0755 for every directory it creates.
bool makeDirs(const std::string& dir) {
  std::filesystem::path acc;
  for (const auto& part : std::filesystem::path(dir)) {
    // For "/srv/x" this tries "/", "/srv" and "/srv/x" in turn. EEXIST is accepted even where a
    // plain file has the name, hence the directory check at the end.
    acc /= part;
    if (::mkdir(acc.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(dir);
}

}  // namespace

std::string mailLogLine(const MailLogEntry& e, std::int64_t now) {
  std::string body = e.body;
  // Counted in bytes: a body of 5001 bytes is logged as 5003, the dots included.
  if (body.size() > 5000) {
    body.resize(5000);
    body += "...";
  }
  platform::json::Json j = {
      {"body", body},
      {"error_msg", e.errorMsg},
      {"mail_type", e.mailType},
      {"related_id", e.relatedID},
      {"status", e.success ? 1 : 0},
      {"subject", e.subject},
      {"time", localFormat(now, "%Y-%m-%d %H:%M:%S")},
      {"to_email", e.to},
      {"ts", now},
  };
  return platform::json::Marshal(j) + "\n";
}

std::string mailLogDir(const std::string& projectRoot) {
  if (projectRoot.empty()) return "./cache/mail_log";
  return (std::filesystem::path(projectRoot) / "cache" / "mail_log").string();
}

void writeMailLog(const std::string& projectRoot, const MailLogEntry& e, std::int64_t now) {
  std::string line = mailLogLine(e, now);
  std::string dir = mailLogDir(projectRoot);
  if (!makeDirs(dir)) return;
  // The file name and the line's "time" and "ts" come from the same now, so an entry cannot land
  // in another day's file around midnight.
  std::string file = dir + "/" + localFormat(now, "%Y-%m-%d") + ".log";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line so concurrent senders never interleave inside a line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace notify
