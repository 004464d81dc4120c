/*
 * Serves the IP-library admin page and the JSON endpoints behind it: facts about the local files,
 * a comparison with the hub, and starting, watching and dismissing a download. Each handler passes
 * its admin guard first and writes nothing more when that guard or the method check turns the
 * request down. No state is held here; the install records and the download status come from the
 * download module, and file facts are read from disk on each request.
 */
#include "hub/ipgeo_routes.h"

#include <filesystem>
#include <map>

#include "core/config.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/page_data.h"
#include "hub/ipgeo_download.h"
#include "hub/ota_files.h"
#include "hub/route_guard.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace hub {

namespace http = platform::http;
namespace txt = platform::text;
using platform::json::OrderedJson;
using platform::view::Value;

namespace {

// The path is tidied by text alone, so it need not exist and symlinks are not followed: "/srv/app"
// with "data/../x.xdb" gives "/srv/app/x.xdb". An absolute rel would replace root, which is why
// the caller passes only relative ones.
std::string cleanJoin(const std::string& root, const std::string& rel) {
  std::filesystem::path p = std::filesystem::path(root) / rel;
  return p.lexically_normal().string();
}

// Maps of this page's answers are written with sorted keys (records keep their field order).
OrderedJson sortedKeys(const OrderedJson& m) {
  // Only the top level is sorted; a nested object has to be passed through here itself, as
  // checkKind does for "hub".
  std::map<std::string, OrderedJson> sorted;
  for (const auto& item : m.items()) sorted[item.key()] = item.value();
  OrderedJson out = OrderedJson::object();
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

// All keys are set up front, so a blank path, a missing file and a directory give the same shape
// with exists false. An absolute path is used as it stands, a relative one is taken from root.
OrderedJson ipgeoFileInfo(const std::string& root, const std::string& rawPath) {
  std::string path = txt::TrimSpace(rawPath);
  std::string abs = (!path.empty() && path.front() != '/') ? cleanJoin(root, path) : path;
  OrderedJson j{{"path", path}, {"abs_path", abs}, {"exists", false}, {"size_bytes", 0}, {"modified_at", 0}};
  if (!abs.empty()) {
    auto st = platform::fs::Stat(abs);
    if (st && !st->is_dir) {
      j["exists"] = true;
      j["size_bytes"] = st->size;
      j["modified_at"] = st->mtime_ns / 1000000000;
    }
  }
  return j;
}

void HandleAdminIpgeoUpgrade(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  core::PersistIPGeoDefaultsIfNeeded();
  platform::view::Map data;
  data["ActiveNav"] = Value("ipgeo_upgrade");
  core::renderHTML(w, "admin/ipgeo_upgrade.html",
                   core::baseTemplateData(&r, core::T("admin_ipgeo_upgrade_title"), "admin", std::move(data)));
}

void HandleAdminIpgeoStatus(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "GET")) return;
  std::string v4 = core::kDefaultIPGeoV4Path, v6 = core::kDefaultIPGeoV6Path;
  // The built-in paths stay in use only when there is no configuration; otherwise the defaults are
  // filled in before the paths are read.
  if (auto cfg = core::GetConfig()) {
    core::EnsureIPGeoDefaults(&*cfg);
    v4 = txt::TrimSpace(cfg->ipgeo.v4_xdb_path);
    v6 = txt::TrimSpace(cfg->ipgeo.v6_xdb_path);
  }
  std::string root = otaProgramRoot();
  ipgeoMetaFile meta = loadIpgeoMeta();
  OrderedJson v4Info = ipgeoFileInfo(root, v4), v6Info = ipgeoFileInfo(root, v6);
  // The meta keys appear only when an install record exists, so a client can tell "no record" from
  // a recorded zero.
  if (meta.v4) {
    v4Info["meta_published_at"] = meta.v4->PublishedAt;
    v4Info["meta_sha256"] = meta.v4->SHA256;
  }
  if (meta.v6) {
    v6Info["meta_published_at"] = meta.v6->PublishedAt;
    v6Info["meta_sha256"] = meta.v6->SHA256;
  }
  core::writeOK(w,
                OrderedJson{{"download", ipgeoStatusSnapshot().toJson()},
                            {"meta", meta.toJson()},
                            {"v4", sortedKeys(v4Info)},
                            {"v6", sortedKeys(v6Info)}},
                "");
}

// A hub failure is reported in "error" and a hub without a package leaves it empty; both return
// early, with no "status" key. Since the failure stays inside this object, the other kind is still
// answered normally.
OrderedJson checkKind(const std::string& kind, const std::optional<ipgeoMetaEntry>& local, const std::string& root) {
  OrderedJson res{{"kind", kind}, {"available", false}, {"updatable", false}, {"error", ""}, {"hub", nullptr}};
  auto rec = fetchHubIpgeoPackage(kind);
  if (!rec) {
    res["error"] = rec.error().what();
    return sortedKeys(res);
  }
  if (!*rec) return sortedKeys(res);
  const hubIpgeoPackage& p = **rec;
  res["available"] = true;
  res["hub"] = sortedKeys(OrderedJson{{"release_date", p.ReleaseDate}, {"published_at", p.PublishedAt},
                                       {"filename", p.Filename},        {"size_bytes", p.SizeBytes},
                                       {"sha256", p.SHA256},            {"title", p.Title}});
  // Without a record the local time is 0, so a file put there by hand counts as outdated against a
  // hub package with a positive time.
  int64_t localAt = local ? local->PublishedAt : 0;
  auto st = platform::fs::Stat(root + "/data/ip2region/" + ipgeoAllowedXdbName(kind));
  // The file is tested before the dates, so a record whose file was deleted gives "missing". With
  // the file present, local 100 against hub 200 is "outdated", and 200 against 200 stays "latest".
  // The fixed install location is looked at, not the configured path.
  std::string status = "latest";
  if (!st || st->is_dir) status = "missing";
  else if (localAt < p.PublishedAt) status = "outdated";
  res["status"] = status;
  res["updatable"] = status != "latest";
  res["local_published_at"] = localAt;
  return sortedKeys(res);
}

void HandleAdminIpgeoCheck(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "GET")) return;
  ipgeoMetaFile meta = loadIpgeoMeta();
  std::string root = otaProgramRoot();
  // The two hub queries run one after the other, so the reply waits for both.
  OrderedJson v4 = checkKind("v4", meta.v4, root);
  OrderedJson v6 = checkKind("v6", meta.v6, root);
  core::writeOK(w, OrderedJson{{"v4", v4}, {"v6", v6}}, "");
}

void HandleAdminIpgeoDownload(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  (void)r.parseForm();
  // " V6 " reaches the download as "v6"; a refused start comes back as a 400 with its own text.
  auto started = StartIpgeoDownload(txt::ToLower(txt::TrimSpace(r.formValue("kind"))));
  if (!started) return core::writeErr(w, 400, 400, started.error().what());
  core::writeOK(w, OrderedJson{{"download", ipgeoStatusSnapshot().toJson()}}, core::T("admin_ipgeo_download_started"));
}

void HandleAdminIpgeoDownloadStatus(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "GET")) return;
  core::writeOK(w, OrderedJson{{"download", ipgeoStatusSnapshot().toJson()}}, "");
}

void HandleAdminIpgeoDownloadDismiss(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  DismissIpgeoDownloadStatus();
  core::writeOK(w, OrderedJson{{"download", ipgeoStatusSnapshot().toJson()}}, "");
}

}  // namespace

void registerIpgeoRoutes(http::Router& rt) {
  rt.handle("GET /admin/ipgeo-upgrade", HandleAdminIpgeoUpgrade);
  rt.handle("GET /admin/ipgeo-status", HandleAdminIpgeoStatus);
  rt.handle("GET /admin/ipgeo-check", HandleAdminIpgeoCheck);
  rt.handle("POST /admin/ipgeo-download", core::formOnly(HandleAdminIpgeoDownload, core::refuseFormWithCode));
  rt.handle("GET /admin/ipgeo-download-status", HandleAdminIpgeoDownloadStatus);
  rt.handle("POST /admin/ipgeo-download-dismiss", HandleAdminIpgeoDownloadDismiss);
}

}  // namespace hub
