#pragma once
// The process-wide geolocation service: loading and hot reload of the two xdb files and the
// lookup of one address as an IPGeoInfo record.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ipgeo/ip2region.h"

namespace ipgeo {

struct IPGeoInfo {
  std::string Country{};
  std::string Province{};
  std::string City{};
  std::string ISP{};
  std::string Code{};
  bool operator==(const IPGeoInfo&) const = default;
};

// Loads (or reloads) the service from the two files; a missing file switches its family off.
// A failing build returns its error and leaves the current service serving.
Result<void> InitIPGeo(const std::string& baseDir, const std::string& v4Path, const std::string& v6Path);
std::string resolveIPGeoXdbPath(const std::string& baseDir, const std::string& configured,
                                const std::string& defaultPath);

// Never fails: every problem gives the empty record.
IPGeoInfo LookupIPGeo(std::string_view ip);
std::string normalizeLookupIP(std::string_view ip);
std::pair<IPGeoInfo, bool> geoForSpecialIP(std::string_view ip);
IPGeoInfo ParseIPRegion(std::string_view region);

// The current service (none before the first load or when both files are missing).
std::shared_ptr<Ip2Region> currentIPGeoService();

}  // namespace ipgeo
