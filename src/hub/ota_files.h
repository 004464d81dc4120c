#pragma once
// Upgrade packages in the package directory (the working directory): which names count
// as this product's packages, joins that cannot leave the directory, the list of
// packages with their versions, version order and the SHA-256 of a file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/result.h"

namespace hub {

struct otaFileEntry {
  std::string filename;
  std::string version;
  std::string edition = "free";
  int64_t size_bytes = 0;
  int64_t modified_at = 0;
  bool is_partial = false;
  std::string verify_state = "unknown";
};
platform::json::OrderedJson toJson(const otaFileEntry& e);

std::string otaProgramRoot();
// The last segment of a name, whichever slash separates it, trimmed.
std::string filepathBaseSafe(std::string_view name);
// <product>-X.Y.Z.zip or <product>-X.Y.Z.zip.part (case-sensitive).
bool otaIsPackageName(std::string_view name);
bool otaIsPartialName(std::string_view name);
bool otaAllowedBasename(std::string_view name);
// The path of the named package inside dir, or the error "invalid argument".
platform::Result<std::string> otaSafeJoin(std::string_view dir, std::string_view name);
platform::Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& dir);
std::string parseOTAVersionFromName(std::string_view name);
std::vector<int64_t> otaSemVerParts(std::string_view version);
int otaSemVerCompare(std::string_view a, std::string_view b);
// (digest matches ignoring case, the file's digest in lower-case hex); "" digest when unreadable.
std::pair<bool, std::string> verifyOTAFileSHA256(const std::string& path, std::string_view expected);

}  // namespace hub
