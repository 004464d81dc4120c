/*
 * Fetches an IP library package from the hub, checks it and swaps it in while the server runs.
 * StartIpgeoDownload takes the single task slot, asks the hub for the package record and hands the
 * work to a background thread. That thread downloads to a staging file, compares the digest,
 * extracts the one xdb, records it in the metadata file and reloads the lookup. Progress and the
 * outcome travel through the shared task record, which callers read as a snapshot. The library in
 * use is replaced only after the new file has opened successfully.
 */
#include "hub/ipgeo_download.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <algorithm>
#include <memory>

#include "core/config.h"
#include "core/official_brand.h"
#include "hub/download_task.h"
#include "hub/ota_files.h"
#include "hub/ota_package.h"
#include "ipgeo/geo_lookup.h"
#include "ipgeo/ip2region.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace hub {

namespace txt = platform::text;
using platform::fail;
using platform::json::OrderedJson;

namespace {

constexpr int64_t kPackageCap = 83886080;  // 80 MiB, zip and extracted xdb alike
constexpr std::size_t kHubAnswerCap = 262144;
constexpr const char* kStatusFile = "cache/ipgeo-download.json";
constexpr const char* kMetaFile = "cache/ipgeo_meta.json";

// Built on first use and shared by the callers and the download thread, so both see the same slot
// and record.
DownloadTask<ipgeoDownloadStatus>& ipgeoTask() {
  static DownloadTask<ipgeoDownloadStatus> t(kStatusFile);
  return t;
}

void setIpgeoStatus(const std::function<void(ipgeoDownloadStatus&)>& change) { ipgeoTask().update(change); }

std::string osError() { return std::strerror(errno); }

// The status reports of one download: at most one per 200 ms, percent scaled to 90.
struct ipgeoProgressWriter {
  // recv counts the bytes so far; lastN and lastAt hold the count and time of the last report, so
  // speed is the average since then and not over the whole download.
  int64_t total = 0, recv = 0, lastN = 0, speed = 0;
  std::chrono::steady_clock::time_point lastAt{};
  bool started = false;

  void write(int64_t n) {
    recv += n;
    auto now = std::chrono::steady_clock::now();
    // The first call only sets the starting point, as there is no interval to measure a speed over
    // yet.
    if (!started) {
      started = true;
      lastAt = now;
      lastN = recv;
      return;
    }
    if (now - lastAt < std::chrono::milliseconds(200)) return;
    double secs = std::chrono::duration<double>(now - lastAt).count();
    // 500000 new bytes in 0.25 s give 2000000 bytes per second.
    speed = static_cast<int64_t>(static_cast<double>(recv - lastN) / secs);
    lastAt = now;
    lastN = recv;
    int pct = 0;
    if (total > 0) {
      // The last 10 percent are left for checking and installing. With 45 MB of 60 MB received
      // this gives 67; a body longer than announced stays at 90, and a tiny first part shows 1
      // instead of 0.
      pct = static_cast<int>(std::min<int64_t>(90, recv * 90 / total));
      if (pct == 0 && recv > 0) pct = 1;
    }
    setIpgeoStatus([&](ipgeoDownloadStatus& s) {
      s.State = "running";
      s.Received = recv;
      s.Total = total;
      s.Percent = pct;
      s.SpeedBPS = speed;
    });
  }
};

// Runs on the task's thread and returns the error that ends up in the status record. The order
// matters: the digest is checked before the zip gets its final name, and the library is reloaded
// only after the new xdb is in place.
platform::Result<void> runIpgeoDownloadAndInstall(const hubIpgeoPackage& rec) {
  std::string root = otaProgramRoot();
  std::string staging = root + "/cache/ipgeo-download";
  if (auto r = platform::fs::MkdirAll(staging, 0755); !r) return r;
  std::string name = filepathBaseSafe(rec.Filename);
  if (name.empty()) name = "ip2region_" + rec.Kind + ".zip";
  // The hub's name becomes a file name: nothing but a plain name may reach the disk.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) return fail("非法文件名");
  // The download goes to a ".part" name, so a file under the plain name has passed the digest
  // check.
  std::string partPath = staging + "/" + name + ".part";
  std::string zipPath = staging + "/" + name;
  ::unlink(partPath.c_str());

  platform::http::ClientRequest q = hubPackageRequest(rec.PackageURL);
  q.timeout = std::chrono::seconds(900);
  q.maxBodyBytes = kPackageCap;
  ipgeoProgressWriter pw;
  bool opened = false;
  int64_t lastSize = 0;
  // The client reports the total size so far while write takes an increment, hence the difference
  // from lastSize.
  auto progress = [&](int64_t size, int64_t contentLength) {
    if (!opened) {
      opened = true;
      // Without a content length the size from the hub's record serves as the base for the
      // percentage.
      pw.total = contentLength > 0 ? contentLength : rec.SizeBytes;
      setIpgeoStatus([&](ipgeoDownloadStatus& s) {
        s.Total = pw.total;
        s.Received = 0;
        s.Percent = 0;
        s.SpeedBPS = 0;
      });
      lastSize = size;
      return;
    }
    pw.write(size - lastSize);
    lastSize = size;
  };
  auto r = platform::http::download(q, partPath, 0, progress);
  if (!r) {
    ::unlink(partPath.c_str());
    // The size limit is recognised by the client's error text; if that wording changes, the case
    // falls into the general download error.
    if (r.error().what().find("response body exceeds") != std::string::npos) return fail("包体积超过上限");
    return fail("下载失败: " + r.error().what());
  }
  // The body of another status is not the package, so what was saved of it is removed.
  if (r->status != 200) {
    ::unlink(partPath.c_str());
    return fail("下载 HTTP " + std::to_string(r->status));
  }
  int64_t copied = r->fileSize;
  if (copied > kPackageCap) {
    ::unlink(partPath.c_str());
    return fail("包体积超过上限");
  }
  if (!verifyOTAFileSHA256(partPath, rec.SHA256).first) {
    ::unlink(partPath.c_str());
    return fail("SHA256 校验失败");
  }
  ::unlink(zipPath.c_str());
  // Both names are in the same directory, so the rename moves no data.
  if (::rename(partPath.c_str(), zipPath.c_str()) != 0) {
    std::string e = "rename " + partPath + " " + zipPath + ": " + osError();
    ::unlink(partPath.c_str());
    return fail(e);
  }
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.Received = copied;
    // When neither the server nor the hub gave a size, the received size becomes the total.
    if (s.Total < 1) s.Total = copied;
    s.Percent = 90;
    s.SpeedBPS = 0;
  });

  // The installed name follows from the kind alone, not from the hub's file name, and the zip
  // entry has to carry it too.
  std::string target = ipgeoAllowedXdbName(rec.Kind);
  std::string dataDir = root + "/data/ip2region";
  if (auto d = platform::fs::MkdirAll(dataDir, 0755); !d) return d;
  if (auto x = extractIpgeoZipSingleXdb(zipPath, dataDir + "/" + target, target); !x) return x;
  ::unlink(zipPath.c_str());
  (void)saveIpgeoMetaKind(rec.Kind, rec.PublishedAt, txt::ToLower(rec.SHA256), rec.Filename, std::time(nullptr));

  auto cfg = core::GetConfig();
  if (cfg) core::EnsureIPGeoDefaults(&*cfg);
  core::PersistIPGeoDefaultsIfNeeded();
  std::string v4 = cfg ? txt::TrimSpace(cfg->ipgeo.v4_xdb_path) : "";
  std::string v6 = cfg ? txt::TrimSpace(cfg->ipgeo.v6_xdb_path) : "";
  // A missing configuration or a blank path falls back to the place where this function installs
  // the files.
  if (v4.empty()) v4 = "data/ip2region/ip2region_v4.xdb";
  if (v6.empty()) v6 = "data/ip2region/ip2region_v6.xdb";
  // The new file is already on disk at this point, so a failed reload ends the task in error
  // without restoring the old library; the message asks for a restart.
  if (auto reload = ipgeo::InitIPGeo(root, v4, v6); !reload)
    return fail("已覆盖库文件，但热加载失败，请重启进程: " + reload.error().what());
  return {};
}

// A family that is missing or not an object gives nullopt, which loadIpgeoMeta passes on as not
// installed.
std::optional<ipgeoMetaEntry> readMetaEntry(const OrderedJson& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  ipgeoMetaEntry e;
  platform::json::Fields f(*it, key);
  f.get("published_at", e.PublishedAt).get("sha256", e.SHA256).get("filename", e.Filename).get("installed_at", e.InstalledAt);
  return e;
}

}  // namespace

OrderedJson ipgeoDownloadStatus::toJson() const {
  // progressJson puts these leading fields directly after "state".
  OrderedJson lead = OrderedJson::object();
  if (!Kind.empty()) lead["kind"] = Kind;
  return progressJson(lead);
}

OrderedJson ipgeoMetaEntry::toJson() const {
  return OrderedJson{{"published_at", PublishedAt}, {"sha256", SHA256}, {"filename", Filename}, {"installed_at", InstalledAt}};
}

OrderedJson ipgeoMetaFile::toJson() const {
  // A family without an entry is left out, so reading the file back gives nullopt for it again.
  OrderedJson j = OrderedJson::object();
  if (v4) j["v4"] = v4->toJson();
  if (v6) j["v6"] = v6->toJson();
  return j;
}

// Every kind other than "v6" maps to the v4 name, so an invalid kind has to be refused before this
// call.
std::string ipgeoAllowedXdbName(const std::string& kind) {
  return kind == "v6" ? "ip2region_v6.xdb" : "ip2region_v4.xdb";
}

// Has three outcomes: an error, an empty optional when the hub answers properly but has no usable
// package, or the package with its fields trimmed and its digest in lower case.
platform::Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(const std::string& rawKind) {
  std::string kind = txt::ToLower(txt::TrimSpace(rawKind));
  if (kind != "v4" && kind != "v6") return fail("kind 无效");
  platform::http::ClientRequest q;
  q.url = core::officialHubAPIURL("/api/v1/ipgeo", {{"kind", kind}});
  q.timeout = std::chrono::seconds(25);
  q.maxBodyBytes = kHubAnswerCap;
  q.cutAtCap = true;  // a longer answer is refused below, after its status
  q.maxRedirects = 10;
  auto r = platform::http::fetch(q);
  if (!r) return fail("连接官方 Hub 失败: " + r.error().what());
  if (r->status != 200) return fail("Hub 返回 HTTP " + std::to_string(r->status));
  // A cut answer may still decode (a record followed by padding): refuse it whole.
  if (r->cut) return fail("Hub 响应解析失败");
  auto doc = platform::json::Parse(r->body);
  if (!doc) return fail("Hub 响应解析失败");
  // A JSON null decodes as an envelope with nothing set: success false, no message.
  if (doc->is_null()) *doc = platform::json::OrderedJson::object();
  if (!doc->is_object()) return fail("Hub 响应解析失败");
  bool success = false;
  std::string message;
  platform::json::Fields env(*doc, "hubEnvelope");
  env.get("success", success).get("message", message);
  if (!env.result()) return fail("Hub 响应解析失败");
  if (!success) {
    std::string m = txt::TrimSpace(message);
    return fail(m.empty() ? "Hub 返回失败" : m);
  }
  const OrderedJson* data = env.find("data");
  // Success without data means nothing is registered for this kind, which is not an error here.
  if (data == nullptr || data->is_null()) return std::optional<hubIpgeoPackage>();
  if (!data->is_object()) return fail("Hub 数据包解析失败");
  hubIpgeoPackage p;
  platform::json::Fields f(*data, "hubIpgeoPackage");
  f.get("kind", p.Kind)
      .get("release_date", p.ReleaseDate)
      .get("published_at", p.PublishedAt)
      .get("filename", p.Filename)
      .get("package_url", p.PackageURL)
      .get("sha256", p.SHA256)
      .get("size_bytes", p.SizeBytes)
      .get("title", p.Title);
  if (!f.result()) return fail("Hub 数据包解析失败");
  p.Kind = txt::ToLower(txt::TrimSpace(p.Kind));
  // A record that names no kind is taken to be of the kind that was asked for.
  if (p.Kind.empty()) p.Kind = kind;
  p.PackageURL = txt::TrimSpace(p.PackageURL);
  p.SHA256 = txt::ToLower(txt::TrimSpace(p.SHA256));
  p.Filename = txt::TrimSpace(p.Filename);
  // A record without an address cannot be fetched and one without a digest cannot be checked, so
  // both count as no package.
  if (p.PackageURL.empty() || p.SHA256.empty()) return std::optional<hubIpgeoPackage>();
  if (!isAllowedOTAPackageURL(p.PackageURL)) return fail("官方下载地址不安全，已拒绝");
  if (p.Filename.empty()) p.Filename = defaultOTAFilenameFromURL(p.PackageURL);
  return std::optional<hubIpgeoPackage>(std::move(p));
}

// Success means only that the task has started; how it ends is found in the status record. The hub
// query runs on the caller's thread and can hold it for up to 25 seconds.
platform::Result<void> StartIpgeoDownload(const std::string& rawKind) {
  std::string kind = txt::ToLower(txt::TrimSpace(rawKind));
  if (kind != "v4" && kind != "v6") return fail("kind 无效");
  auto& t = ipgeoTask();
  // The slot is taken before the hub is asked, so a second start during the query is refused at
  // once.
  if (!t.claim()) return fail("已有 IP 库下载任务进行中");
  auto rec = fetchHubIpgeoPackage(kind);
  // The task has not begun yet, so nothing else would give the slot back and every later start
  // would be refused as busy.
  if (!rec || !*rec) {
    t.release();
    if (!rec) return std::unexpected(rec.error());
    return fail("官方暂无登记该类型 IP 库");
  }
  hubIpgeoPackage pkg = **rec;
  // The record still holds the previous run, so its counters and error text are reset in the same
  // step that marks the task running.
  auto cancel = t.begin([&](ipgeoDownloadStatus& st) {
    st.State = "running";
    st.Kind = kind;
    st.Filename = pkg.Filename;
    st.Received = 0;
    st.Total = pkg.SizeBytes;
    st.Percent = 0;
    st.SpeedBPS = 0;
    st.Error.clear();
  });
  // The thread outlives this call, so the package and the cancel flag are captured by value.
  return t.run(cancel, "[ipgeo] download task", [pkg, cancel] {
    auto r = runIpgeoDownloadAndInstall(pkg);
    // This last change also frees the slot, so a caller who reads "done" or "error" can start
    // again immediately.
    ipgeoTask().update(
        [&](ipgeoDownloadStatus& st) {
          if (r) {
            st.State = "done";
            st.Percent = 100;
            st.Error.clear();
          } else {
            st.State = "error";
            st.Error = r.error().what();
          }
        },
        cancel.get(), true);
  });
}

void DismissIpgeoDownloadStatus() { ipgeoTask().dismiss(); }

ipgeoDownloadStatus ipgeoStatusSnapshot() { return ipgeoTask().snapshot(); }

// A missing, unreadable or malformed file gives an empty result and no error, so saveIpgeoMetaKind
// can start from nothing.
ipgeoMetaFile loadIpgeoMeta() {
  ipgeoMetaFile m;
  auto text = platform::fs::ReadFile(kMetaFile);
  if (!text) return m;
  auto doc = platform::json::Parse(*text);
  if (!doc || !doc->is_object()) return m;
  m.v4 = readMetaEntry(*doc, "v4");
  m.v6 = readMetaEntry(*doc, "v6");
  return m;
}

// Reads the file, changes one family and writes both back, so the other family's entry survives.
// It takes no lock itself; the download calls it while holding the task slot.
platform::Result<void> saveIpgeoMetaKind(const std::string& kind, int64_t publishedAt, const std::string& sha256,
                                         const std::string& filename, int64_t installedAt) {
  if (auto d = platform::fs::MkdirAll("cache", 0755); !d) return d;
  ipgeoMetaFile m = loadIpgeoMeta();
  ipgeoMetaEntry e{publishedAt, sha256, filename, installedAt};
  if (kind == "v6") m.v6 = e;
  else m.v4 = e;
  return platform::fs::WriteFile(kMetaFile, platform::json::MarshalIndent(m.toJson(), "", "  "), 0644);
}

// Extracts the archive's only entry to dest. Until the final rename all work is done on dest plus
// ".tmp", so a failure leaves an existing dest untouched.
platform::Result<void> extractIpgeoZipSingleXdb(const std::string& zipPath, const std::string& dest,
                                                const std::string& required) {
  int zerr = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr);
  if (z == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("打开 zip 失败: " + msg);
  }
  // Closes the archive on every return below. It was opened only for reading, so there are no
  // changes to lose.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { zip_discard(p); });
  if (zip_get_num_entries(z, 0) != 1) return fail("zip 内须恰好一个文件");
  const char* rawName = zip_get_name(z, 0, ZIP_FL_ENC_RAW);
  std::string entryName = rawName ? rawName : "";
  // Some archives separate directories with backslashes. After this, "pack\ip2region_v4.xdb"
  // yields the base name "ip2region_v4.xdb".
  std::replace(entryName.begin(), entryName.end(), '\\', '/');
  auto slash = entryName.rfind('/');
  std::string base = slash == std::string::npos ? entryName : entryName.substr(slash + 1);
  // The entry may sit in a subdirectory; only its base name has to match.
  if (base != required) return fail("zip 内文件名须为 " + required);
  if (entryName.find("..") != std::string::npos) return fail("非法路径");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, 0, 0, &st) != 0) return fail(std::string("zip: ") + zip_strerror(z));
  // Refuses early on the declared size. The archive may not state one, so the read loop also
  // counts the bytes that really come out.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kPackageCap)) return fail("xdb 过大");
  zip_file_t* zf = zip_fopen_index(z, 0, 0);
  if (zf == nullptr) return fail(std::string("zip: ") + zip_strerror(z));
  // Next to dest, so the rename at the end stays within one file system.
  std::string tmp = dest + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string e = "open " + tmp + ": " + osError();
    zip_fclose(zf);
    return fail(e);
  }
  std::string err;
  int64_t total = 0;
  char buf[32768];
  // A write error leaves only the inner loop; the text in err then stops this one.
  while (err.empty()) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      err = std::string("zip read: ") + zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    total += n;
    if (total > kPackageCap) {
      err = "xdb 过大";
      break;
    }
    // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by
    // a signal is repeated.
    for (const char* p = buf; n > 0;) {
      ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = "write " + tmp + ": " + osError();
        break;
      }
      p += w;
      n -= w;
    }
  }
  zip_fclose(zf);
  ::close(fd);
  // A partly written file must not stay behind under the temporary name.
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // The new file must open as an xdb of its family before it replaces the one in use.
  bool v6 = required == "ip2region_v6.xdb";
  // One path per family: the new file goes in the slot of its own family and the other stays "".
  auto probe = ipgeo::Ip2Region::NewIp2RegionWithPath(v6 ? "" : tmp, v6 ? tmp : "");
  if (!probe) {
    ::unlink(tmp.c_str());
    return fail("xdb 文件无效: " + probe.error().what());
  }
  (*probe)->Close();
  // Replaces the library in one step. A reader that still has the old file open goes on reading
  // the old data until it reopens the path.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    std::string e = "rename " + tmp + " " + dest + ": " + osError();
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

}  // namespace hub
