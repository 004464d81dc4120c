#pragma once
// The mail log: one JSON line per send that reached the SMTP stage, in
// <project root>/cache/mail_log/YYYY-MM-DD.log (local date).
#include <cstdint>
#include <string>

namespace notify {

struct MailLogEntry {
  std::string to;
  std::string subject;
  std::string body;
  bool success = false;
  std::string errorMsg;
  std::string mailType;
  std::int64_t relatedID = 0;
};

// The JSON line with its "\n"; bodies over 5000 bytes are cut to 5000 bytes and "...".
std::string mailLogLine(const MailLogEntry& e, std::int64_t now);
// <projectRoot>/cache/mail_log, or ./cache/mail_log when the root is empty.
std::string mailLogDir(const std::string& projectRoot);
// Appends the line in one write; every failure is ignored.
void writeMailLog(const std::string& projectRoot, const MailLogEntry& e, std::int64_t now);

}  // namespace notify
