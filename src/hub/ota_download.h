#pragma once
// The background download of the upgrade package the hub offers: one task at a time,
// a ".part" file resumed with a byte range, five attempts, SHA-256 before the rename.
// The status is one record in memory, mirrored to cache/ota-download.json after every change.
#include <cstdint>
#include <expected>
#include <string>

#include "hub/download_progress.h"
#include "platform/json/json.h"

namespace hub {

// State may also be "paused" (cancelled, or running when the process ended).
struct otaDownloadStatus : downloadProgress {
  std::string NoRangeNotice;

  platform::json::OrderedJson toJson() const;
};

// A refused start: the text shown as it is; exists marks a complete package already present.
struct OTAStartError {
  std::string message;
  bool exists = false;
  std::string filename;
  std::string version;
};

std::expected<void, OTAStartError> StartOTADownload(bool debug, bool overwrite);
void CancelOTADownload();
void DismissOTADownloadStatus();
otaDownloadStatus otaStatusSnapshot();
// Takes over cache/ota-download.json (a stored "running" comes back paused) while the record in
// memory is still untouched.
void loadPersistedOTAStatus();

// Moves src onto dst: rename with retries, then a copy. For the download and its tests.
std::expected<void, std::string> otaReplaceFile(const std::string& src, const std::string& dst);

}  // namespace hub
