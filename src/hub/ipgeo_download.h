#pragma once
// Download and installation of an IP-library package from the hub: one task at a time; the
// zip is fetched into cache/ipgeo-download/, checked (size, SHA-256), its single xdb opened
// with the reader and renamed onto data/ip2region/ip2region_<kind>.xdb, then the geolocation
// service is reloaded. The status lives in memory (mirrored to cache/ipgeo-download.json).
#include <cstdint>
#include <optional>
#include <string>

#include "hub/download_progress.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace hub {

struct hubIpgeoPackage {
  std::string Kind;
  std::string ReleaseDate;
  int64_t PublishedAt = 0;
  std::string Filename;
  std::string PackageURL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string Title;
};

struct ipgeoDownloadStatus : downloadProgress {
  std::string Kind;

  platform::json::OrderedJson toJson() const;
};

struct ipgeoMetaEntry {
  int64_t PublishedAt = 0;
  std::string SHA256;
  std::string Filename;
  int64_t InstalledAt = 0;

  platform::json::OrderedJson toJson() const;
};

struct ipgeoMetaFile {
  std::optional<ipgeoMetaEntry> v4, v6;
  platform::json::OrderedJson toJson() const;
};

// The hub's record for a kind ("v4" or "v6"); nullopt when it offers none.
platform::Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(const std::string& kind);

platform::Result<void> StartIpgeoDownload(const std::string& kind);
void DismissIpgeoDownloadStatus();
ipgeoDownloadStatus ipgeoStatusSnapshot();

ipgeoMetaFile loadIpgeoMeta();
platform::Result<void> saveIpgeoMetaKind(const std::string& kind, int64_t publishedAt, const std::string& sha256,
                                         const std::string& filename, int64_t installedAt);

// "ip2region_v6.xdb" for v6, "ip2region_v4.xdb" otherwise.
std::string ipgeoAllowedXdbName(const std::string& kind);
// Takes the one entry of the zip (named `required`) out onto dest through dest + ".tmp".
platform::Result<void> extractIpgeoZipSingleXdb(const std::string& zipPath, const std::string& dest,
                                                const std::string& required);

}  // namespace hub
