/*
 * Asks the hub which upgrade package fits this installation and passes the record on only if
 * product, edition, digest length, file name and download address are all acceptable.
 * fetchHubOTAPackage drives this: it reads the JSON envelope through the two field helpers,
 * derives a file name from the URL when none is given, and ends with isAllowedOTAPackageURL. That
 * check and hubPackageRequest both rest on hubEndpoint, so the local address accepted here is also
 * the one the later download may connect to. Settings are read again on each call; nothing is kept
 * in between.
 */
#include "hub/ota_package.h"

#include <chrono>
#include <cmath>

#include "core/brand.h"
#include "core/official_brand.h"
#include "hub/ota_files.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/net/ip_addr.h"
#include "platform/text/text.h"
#include "platform/text/url.h"

namespace hub {

using platform::json::Json;
using platform::text::TrimSpace;

namespace {

// 4 MiB (4 × 1024 × 1024 bytes): the most that is read of a version answer.
constexpr std::size_t kRecordCap = 4194304;

struct HostPort {
  std::string host;
  int port = 0;  // explicit or the scheme's default; 0 when unknown
};

// Lower-cases the host so that callers can compare hosts with ==. An https address without a port
// gives 443, an explicit port wins over the default, and another scheme without a port gives 0.
// scheme may already be written when the result is empty, so test the result first.
std::optional<HostPort> hostOf(std::string_view raw, std::string* scheme = nullptr) {
  auto u = platform::text::ParseURL(TrimSpace(raw));
  if (!u || u->host.empty()) return std::nullopt;
  if (scheme) *scheme = u->scheme;
  HostPort hp;
  hp.host = platform::text::ToLower(u->Hostname());
  std::string port = u->Port();
  if (!port.empty()) hp.port = std::atoi(port.c_str());
  else if (u->scheme == "https") hp.port = 443;
  else if (u->scheme == "http") hp.port = 80;
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

// Judges the name as written, without a DNS lookup: a name that merely resolves to a private
// address is not local here. otaHostIsPrivateOrLoopback does the resolving.
bool isLocalName(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = platform::net::IPAddr::parse(host);
  return ip && platform::net::isPrivateIP(*ip);
}

}  // namespace

std::string jsonStringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Other JSON types come back as their JSON text, so the number 5 gives "5".
  return it->dump();
}

int64_t jsonInt64Field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  // The limits lie just inside the int64_t range (about 9.22e18), so the cast below is defined.
  // The negated comparison also turns NaN into 0.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

std::vector<AllowedHost> officialOTAAllowedHosts() {
  std::string override_ = core::hubBaseOverride();
  std::vector<std::string> urls = {override_.empty() ? core::OfficialHubPublicURL() : override_, core::GetBrandURL(),
                                   core::kMakerSiteURL, core::kPartnerSiteURL, "http://localhost:8101",
                                   "http://127.0.0.1:8101"};
  AllowedHost hub = hubEndpoint();
  std::vector<AllowedHost> out;
  for (const auto& u : urls) {
    auto hp = hostOf(u);
    if (!hp) continue;
    // A local name stands for a service on this machine or network: only the one port, and only
    // when it is the configured hub, the one local service a download may connect to.
    bool local = isLocalName(hp->host);
    if (local && !(hp->host == hub.host && hp->port == hub.port)) continue;
    AllowedHost h{hp->host, local ? hp->port : 0};
    bool dup = false;
    for (const auto& e : out) dup = dup || (e.host == h.host && e.port == h.port);
    if (!dup) out.push_back(h);
  }
  return out;
}

AllowedHost hubEndpoint() {
  std::string base = core::hubBaseOverride();
  if (base.empty()) base = core::OfficialHubPublicURL();
  auto hp = hostOf(base);
  // An unusable base gives an empty host. hostOf never returns one, so no local entry can then
  // match.
  if (!hp) return {};
  return AllowedHost{hp->host, hp->port};
}

platform::http::ClientRequest hubPackageRequest(const std::string& url) {
  platform::http::ClientRequest q;
  q.url = url;
  q.maxRedirects = 10;
  q.checkAddress = true;
  AllowedHost hub = hubEndpoint();
  q.allowHost = hub.host;
  q.allowPort = hub.port;
  return q;
}

bool otaHostIsPrivateOrLoopback(std::string_view rawHost) {
  std::string host = platform::text::ToLower(TrimSpace(rawHost));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto ip = platform::net::IPAddr::parse(host)) return platform::net::isPrivateIP(*ip);
  auto addrs = platform::net::resolveHostAddrs(host);
  // A name that does not resolve counts as private, and in the loop below one private address
  // among several is enough.
  if (!addrs || addrs->empty()) return true;
  for (const auto& a : *addrs)
    if (platform::net::isPrivateIP(a)) return true;
  return false;
}

bool isAllowedOTAPackageURL(std::string_view url) {
  std::string scheme;
  auto hp = hostOf(url, &scheme);
  if (!hp || (scheme != "https" && scheme != "http")) return false;
  // Listed hosts pass before any DNS lookup, which is how a local hub gets through although the
  // last line would refuse it. The same local name on another port matches no entry and is refused
  // there.
  for (const auto& a : officialOTAAllowedHosts())
    if (a.host == hp->host && (a.port == 0 || a.port == hp->port)) return true;
  return !otaHostIsPrivateOrLoopback(hp->host);
}

std::string defaultOTAFilenameFromURL(std::string_view url) {
  auto u = platform::text::ParseURL(TrimSpace(url));
  if (!u) return "";
  std::string path = u->path;
  // The decoded path.
  std::string decoded;
  // Decoding comes before the last segment is taken, so an encoded slash separates too:
  // "/dl/a%2Fb.zip" gives "b.zip". A percent sign without two hex digits after it is copied as it
  // stands.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::string base = filepathBaseSafe(decoded);
  return base == "." ? "" : base;
}

platform::Result<hubOTAPackage> fetchHubOTAPackage(bool verbose) {
  std::string url = core::hubVersionAPIURL();
  if (verbose) platform::log::printf("[ota] GET {}", url);
  platform::http::ClientRequest q;
  q.url = url;
  q.timeout = std::chrono::seconds(20);
  q.maxBodyBytes = kRecordCap;
  q.cutAtCap = true;  // a longer answer is refused below, after its status
  q.maxRedirects = 10;
  auto r = platform::http::fetch(q);
  if (!r) return platform::fail("无法连接官方主站：" + r.error().what());
  // The status is judged before the body, so an error page that is too long or not JSON is still
  // reported by its code.
  if (r->status != 200) return platform::fail("版本接口返回 " + std::to_string(r->status));
  // A cut record may still decode (a record followed by padding): refuse it whole.
  if (r->cut) return platform::fail("版本接口响应无效");
  Json env = Json::parse(r->body, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return platform::fail("版本接口响应无效");
  auto ok = env.find("success");
  auto data = env.find("data");
  if (ok == env.end() || !ok->is_boolean() || !ok->get<bool>() || data == env.end() || !data->is_object())
    return platform::fail("版本接口响应无效");
  std::string pkgURL = TrimSpace(jsonStringField(*data, "package_url"));
  std::string filename = TrimSpace(jsonStringField(*data, "package_filename"));
  std::string sha = platform::text::ToLower(TrimSpace(jsonStringField(*data, "package_sha256")));
  std::string product = TrimSpace(jsonStringField(*data, "package_product"));
  std::string edition = TrimSpace(jsonStringField(*data, "package_edition"));
  int64_t size = jsonInt64Field(*data, "package_size");
  if (pkgURL.empty()) return platform::fail("当前型号暂无可用升级包");
  // A product or edition missing from the record skips its comparison; one that is given must
  // match, ignoring case.
  if (!product.empty() && !platform::text::EqualFold(product, core::RecordedProductCode()))
    return platform::fail("升级包产品型号不匹配");
  if (!edition.empty() && !platform::text::EqualFold(edition, "free")) return platform::fail("升级包功能档不匹配");
  if (sha.size() != 64) return platform::fail("官方未提供有效的 SHA256");
  if (filename.empty()) filename = defaultOTAFilenameFromURL(pkgURL);
  // Applies to a name from the record and to one derived from the URL alike, so a URL that does
  // not end in a package name fails here.
  if (!otaAllowedBasename(filename)) return platform::fail("升级包文件名与本机型号不符");
  // The only check that may need a DNS lookup; a record refused by the earlier ones costs none.
  if (!isAllowedOTAPackageURL(pkgURL)) return platform::fail("升级包下载地址无效（须为公网 http/https，禁止内网地址）");
  return hubOTAPackage{pkgURL, filepathBaseSafe(filename), sha, size, edition, product};
}

}  // namespace hub
