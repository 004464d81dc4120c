/*
 * Turns address text into a country, province, city, ISP and code record, and holds the one
 * service the process searches. InitIPGeo resolves two file paths, builds an Ip2Region from the
 * files that exist and swaps it in whole. LookupIPGeo strips brackets, answers loopback and
 * private addresses by fixed rules and puts the rest to the service, whose region text it splits
 * into fields. Loading and lookups share just the guarded pointer, so a reload can run while
 * searches go on.
 */
#include "ipgeo/geo_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <shared_mutex>

#include "core/config.h"
#include "core/config_types.h"
#include "ipgeo/xdb_io.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace ipgeo {

namespace {

std::shared_mutex serviceMu;            // guards the reference only
std::shared_ptr<Ip2Region> service;     // lookups search outside the lock on their own copy

// Stores the new service under the write lock and closes the replaced one after releasing it,
// so that lookups never wait for a closing pool (it may wait up to 10 s for a lent searcher).
void swapService(std::shared_ptr<Ip2Region> next) {
  std::shared_ptr<Ip2Region> old;
  {
    std::unique_lock lk(serviceMu);
    old = std::exchange(service, std::move(next));
  }
  if (old) old->Close();
}

// Works on the text alone, without touching the disk: "/srv/./a/../x/" becomes "/srv/x". The root
// keeps its slash and an empty path becomes ".".
std::string cleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

bool debugOn() {
  auto cfg = core::GetConfig();
  return cfg && cfg->app.debug;
}

}  // namespace

// A blank configured value falls back to the default, and an absolute path ignores baseDir. With
// base "/srv", " data/a.xdb " gives "/srv/data/a.xdb".
std::string resolveIPGeoXdbPath(const std::string& baseDir, const std::string& configured,
                                const std::string& defaultPath) {
  std::string p = platform::text::TrimSpace(configured);
  if (p.empty()) p = defaultPath;
  if (p.starts_with("/") || baseDir.empty()) return cleanPath(p);
  return cleanPath(baseDir + "/" + p);
}

Result<void> InitIPGeo(const std::string& baseDirIn, const std::string& v4In, const std::string& v6In) {
  std::string baseDir = baseDirIn;
  if (baseDir.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // If the working directory can't be read, baseDir stays empty and relative paths stay
    // relative.
    if (!ec) baseDir = cwd.string();
  }
  std::string v4 = resolveIPGeoXdbPath(baseDir, v4In, core::kDefaultIPGeoV4Path);
  std::string v6 = resolveIPGeoXdbPath(baseDir, v6In, core::kDefaultIPGeoV6Path);

  auto present = [](const std::string& path, const char* family, const char* label) {
    struct stat st {};
    // Any stat failure counts as absent. A file that exists but can't be opened or verified passes
    // here and fails the whole build later, even if the other family's file is good.
    if (::stat(path.c_str(), &st) == 0) return true;
    platform::log::printf("warn: [ipgeo] ip2region {} xdb 未找到，{} 归属地不可用: {} (stat {}: {})", family, label, path,
                          path, detail::errnoText(errno));
    return false;
  };
  bool v4On = present(v4, "v4", "IPv4");
  bool v6On = present(v6, "v6", "IPv6");

  if (!v4On && !v6On) {
    // A reload that finds neither file drops the running service, yet returns success.
    swapService(nullptr);
    platform::log::write(
        "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启，或后台 IP库升级）");
    return {};
  }
  // Built outside the lock: lookups keep using the current service meanwhile.
  auto built = Ip2Region::NewIp2RegionWithPath(v4On ? v4 : "", v6On ? v6 : "");
  if (!built) return std::unexpected(built.error());
  swapService(std::shared_ptr<Ip2Region>(std::move(*built)));
  if (debugOn()) {
    if (v4On && v6On) platform::log::printf("[ipgeo] ip2region v4+v6 ready: v4={} v6={}", v4, v6);
    else if (v6On) platform::log::printf("[ipgeo] ip2region v6 ready (v4 off): {}", v6);
    else platform::log::printf("[ipgeo] ip2region v4 ready (v6 off): {}", v4);
  }
  return {};
}

std::shared_ptr<Ip2Region> currentIPGeoService() {
  std::shared_lock lk(serviceMu);
  return service;
}

std::string normalizeLookupIP(std::string_view ip) {
  std::string s = platform::text::TrimSpace(ip);
  // In "[::1]:443" the last bracket is at index 4, so substr(1, 3) leaves "::1" and the port goes
  // with the rest.
  if (s.size() >= 2 && s[0] == '[') {
    auto close = s.rfind(']');
    if (close != std::string::npos && close >= 1) s = s.substr(1, close - 1);
  }
  return platform::text::TrimSpace(s);
}

std::pair<IPGeoInfo, bool> geoForSpecialIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return {IPGeoInfo{}, false};
  const Bytes& b = *ip;
  bool loopback, privateNet;
  if (b.size() == 4) {
    loopback = b[0] == 127;
    // The mask covers 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and doesn't.
    // Link-local 169.254.x.x and multicast 224.0.0.x count as private too.
    privateNet = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                 (b[0] == 169 && b[1] == 254) || (b[0] == 224 && b[1] == 0 && b[2] == 0);
  } else {
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::equal(b.begin(), b.end(), one);
    // The IPv6 counterparts: fc00::/7, fe80::/10 and multicast with link-local scope, such as
    // ff02::1.
    privateNet = (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
                 (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
  }
  if (loopback) return {IPGeoInfo{.Country = "本地", .Code = "LOCAL"}, true};
  if (privateNet) return {IPGeoInfo{.Country = "内网", .Code = "PRIVATE"}, true};
  return {IPGeoInfo{}, false};
}

IPGeoInfo LookupIPGeo(std::string_view text) {
  std::string ip = normalizeLookupIP(text);
  if (ip.empty()) return {};
  if (auto [info, special] = geoForSpecialIP(ip); special) return info;
  // svc holds its own reference, so a service swapped out during the search stays alive until this
  // lookup drops it.
  for (auto svc = currentIPGeoService(); svc;) {
    auto region = svc->Search(ip);
    if (region && !platform::text::TrimSpace(*region).empty()) return ParseIPRegion(*region);
    // A service replaced during the search may have answered empty because it was closing:
    // the one in its place answers instead.
    auto now = currentIPGeoService();
    if (now == svc) break;
    svc = std::move(now);
  }
  return {};
}

IPGeoInfo ParseIPRegion(std::string_view region) {
  std::string f[5];
  size_t i = 0, start = 0;
  // Fields map by position and "0" means unknown: "A|0|B" gives Country "A", an empty Province,
  // City "B" and empty ISP and Code. Text after a fifth bar is ignored.
  while (i < 5) {
    size_t bar = region.find('|', start);
    std::string v = platform::text::TrimSpace(region.substr(start, bar == std::string_view::npos ? bar : bar - start));
    f[i++] = v == "0" ? "" : v;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return IPGeoInfo{f[0], f[1], f[2], f[3], f[4]};
}

}  // namespace ipgeo
