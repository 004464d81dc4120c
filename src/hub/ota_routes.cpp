/*
 * Serves the software-upgrade page and the JSON endpoints behind it: starting, cancelling,
 * dismissing and watching a download, and listing, verifying and deleting package files. Each
 * handler passes the admin guard before it does anything else. The download handlers hold no
 * progress themselves; they call the download module and answer with its status snapshot. The file
 * handlers work on the package directory, and the two that take a file name from the request turn
 * it into a path through packagePath. registerOTARoutes ties handlers to paths.
 */
#include "hub/ota_routes.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/brand.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/official_brand.h"
#include "core/page_data.h"
#include "hub/ota_download.h"
#include "hub/ota_files.h"
#include "hub/route_guard.h"
#include "platform/text/text.h"

namespace hub {

namespace http = platform::http;
namespace txt = platform::text;
using platform::json::Json;
using platform::json::OrderedJson;
using platform::view::Value;

namespace {

// The common answer of the four download endpoints. The snapshot is taken after the action, so the
// console needs no second request to see where the download stands.
OrderedJson statusData() { return OrderedJson{{"status", otaStatusSnapshot().toJson()}}; }

void HandleAdminSoftwareUpgrade(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  std::string bin = core::GetReleaseBinaryName();
  std::string step4 = core::T("admin_ota_guide_step4");
  // Moving on by the length of the inserted name keeps the search out of text just inserted;
  // otherwise a name containing the placeholder would be replaced forever. 5 is the length of
  // "{bin}".
  for (std::size_t p = 0; (p = step4.find("{bin}", p)) != std::string::npos; p += bin.size()) step4.replace(p, 5, bin);
  platform::view::Map data;
  data["ActiveNav"] = Value("software_upgrade");
  data["ProductCode"] = Value(core::RecordedProductCode());
  data["Edition"] = Value("free");
  data["EditionName"] = Value("");
  data["BinaryName"] = Value(bin);
  data["GuideStep4"] = Value(step4);
  data["CurrentVersion"] = Value(core::kBuildVersion);
  core::renderHTML(w, "admin/software_upgrade.html",
                   core::baseTemplateData(&r, core::T("admin_ota_title"), "admin", std::move(data)));
}

void HandleAdminOTADownload(http::Request& r, http::ResponseWriter& w) {
  // Both checks write their own refusal, so a plain return is enough. With the guard first, a
  // caller without admin rights gets the guard's answer whatever the method.
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  (void)r.parseForm();
  std::string ow = txt::TrimSpace(r.formValue("overwrite"));
  bool overwrite = ow == "1" || txt::EqualFold(ow, "true");
  auto cfg = core::GetConfig();
  auto started = StartOTADownload(cfg && cfg->app.debug, overwrite);
  if (!started) {
    const auto& e = started.error();
    // An existing package is a question rather than a failure: 409 with need_overwrite lets the
    // console ask and send the request again with overwrite=1. Other errors end as 400 with their
    // own text.
    if (e.exists) {
      std::string v = e.version.empty() ? "?" : e.version;
      return core::writeErrData(w, 409, 409, v + " 版本已存在",
                                Json{{"need_overwrite", true}, {"filename", e.filename}, {"version", e.version}});
    }
    return core::writeErr(w, 400, 400, e.message);
  }
  core::writeOK(w, statusData(), core::T("admin_ipgeo_download_started"));
}

void HandleAdminOTADownloadCancel(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  CancelOTADownload();
  core::writeOK(w, statusData(), "");
}

void HandleAdminOTADownloadDismiss(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  DismissOTADownloadStatus();
  core::writeOK(w, statusData(), "");
}

void HandleAdminOTADownloadStatus(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "GET")) return;
  static std::once_flag loaded;
  // The saved status is loaded at the first status request of the process, not at startup.
  // Requests arriving at the same moment wait until the load is done, so none answers from a
  // half-loaded state.
  std::call_once(loaded, loadPersistedOTAStatus);
  core::writeOK(w, statusData(), "");
}

void HandleAdminOTAList(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "GET")) return;
  std::string root = otaProgramRoot();
  auto files = scanOTAFiles(root);
  if (!files) return core::writeErr(w, 500, 500, files.error().what());
  OrderedJson list = OrderedJson::array();
  for (const auto& e : *files) list.push_back(toJson(e));
  core::writeOK(w, OrderedJson{{"files", list}, {"root", root}}, "");
}

// The package named by the body's filename inside the package directory; answers the refusal.
std::optional<std::string> packagePath(http::Request& r, http::ResponseWriter& w) {
  // An empty result means the 400 answer is already written, so callers must return without
  // writing another.
  if (!r.parseForm()) {
    core::writeErr(w, 400, 400, core::T("admin_ota_request_fail"));
    return std::nullopt;
  }
  auto path = otaSafeJoin(otaProgramRoot(), txt::TrimSpace(r.postFormValue("filename")));
  if (!path) {
    core::writeErr(w, 400, 400, core::T("admin_ota_verify_fail"));
    return std::nullopt;
  }
  return *path;
}

void HandleAdminOTAVerify(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  auto path = packagePath(r, w);
  if (!path) return;
  std::string expected = txt::TrimSpace(r.postFormValue("sha256"));
  auto [ok, digest] = verifyOTAFileSHA256(*path, expected);
  // An empty digest means the file could not be read, which must never count as verified, whatever
  // the comparison said.
  if (digest.empty()) ok = false;
  if (ok)
    return core::writeOK(w, Json{{"sha256", digest}, {"ok", true}},
                         expected.empty() ? "" : core::T("admin_ota_verify_ok"));
  // The computed digest goes out with the refusal too, so the console can show it next to the
  // expected one.
  core::writeErrData(w, 400, 400, core::T("admin_ota_verify_fail"), Json{{"sha256", digest}, {"ok", false}});
}

void HandleAdminOTADelete(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r) || !methodIs(r, w, "POST")) return;
  auto path = packagePath(r, w);
  if (!path) return;
  std::string err;
  // Up to six tries, for whatever reason unlink fails. The waits before tries two to six are 60,
  // 120, 180, 240 and 300 ms, so a lasting failure holds the request for about 0.9 seconds before
  // the 500.
  for (int n = 1; n <= 6; ++n) {
    if (n > 1) std::this_thread::sleep_for(std::chrono::milliseconds(60 * (n - 1)));
    if (::unlink(path->c_str()) == 0) return core::writeOK(w, Json(), core::T("admin_ota_btn_delete"));
    // Overwritten at each try, so the answer names the reason of the last one.
    err = "remove " + *path + ": " + std::strerror(errno);
  }
  core::writeErr(w, 500, 500, core::T("admin_ota_request_fail") + ": " + err);
}

}  // namespace

void registerOTARoutes(http::Router& rt) {
  rt.handle("GET /admin/software-upgrade", HandleAdminSoftwareUpgrade);
  // HEAD reaches the GET handlers; they answer it 405 after the guard.
  struct Route {
    const char* method;
    const char* path;
    http::Handler h;
  };
  // Those that read form fields refuse a JSON body.
  auto form = [](http::Handler h) { return core::formOnly(std::move(h), core::refuseFormWithCode); };
  // Method and path are joined with a space into the router's pattern, such as "POST
  // /admin/ota-delete". A new handler that reads body fields belongs inside form(); the bare ones
  // read none.
  for (const Route& e : {Route{"POST", "/admin/ota-download", form(HandleAdminOTADownload)},
                         Route{"POST", "/admin/ota-download-cancel", HandleAdminOTADownloadCancel},
                         Route{"POST", "/admin/ota-download-dismiss", HandleAdminOTADownloadDismiss},
                         Route{"GET", "/admin/ota-download-status", HandleAdminOTADownloadStatus},
                         Route{"GET", "/admin/ota-list", HandleAdminOTAList},
                         Route{"POST", "/admin/ota-verify", form(HandleAdminOTAVerify)},
                         Route{"POST", "/admin/ota-delete", form(HandleAdminOTADelete)}}) {
    rt.handle(std::string(e.method) + " " + e.path, e.h);
  }
}

}  // namespace hub
