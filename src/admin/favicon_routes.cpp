/*
 * Takes uploads and resets of the custom browser icon, serves the stored icon and fills the icon
 * fields of page data. An upload is checked first, then written to disk, then entered in the
 * settings, and the previous file goes last; a reset follows the same order without the write. The
 * checks on bytes and paths and the storage itself come from the favicon_store functions, and the
 * requests share the configured path and its revision.
 */
#include "admin/favicon_routes.h"

#include <ctime>

#include "admin/favicon_store.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "platform/fs/fs.h"
#include "platform/http/multipart.h"
#include "platform/http/sniff.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace admin {

namespace txt = platform::text;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

void fail(ResponseWriter& w, int status, const std::string& message) { core::writeErr(w, status, status, message); }

}  // namespace

// The result keeps the dot and is lower case: "Icon.PNG " gives ".png", and a name without a dot
// gives "".
std::string headerExt(std::string_view filename) {
  std::string_view s = txt::TrimSpaceView(filename);
  auto dot = s.rfind('.');
  return dot == std::string_view::npos ? "" : txt::ToLowerASCII(s.substr(dot));
}

core::Json faviconAPIData(const std::string& webPath, std::int64_t revision) {
  std::string type = webPath.empty() ? "image/x-icon" : FaviconMIMEForPath(webPath);
  return core::Json{{"href", "/favicon.ico?v=" + std::to_string(revision)},
                    {"type", type},
                    {"url", webPath},
                    {"custom", !txt::TrimSpaceView(webPath).empty()},
                    {"revision", revision}};
}

void AdminFaviconUploadHandler(Request& r, ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  std::string tooLarge = core::Tf("admin.favicon.err_too_large", 128);
  // The size is tested first, so an oversized body is never parsed. The body cap is wider than the
  // file cap to leave room for the form: a 150 KiB file passes here and is refused by the
  // kFaviconMaxBytes test below with the same text.
  if (r.body.size() > kFaviconMaxBodyBytes || !platform::http::parseMultipartForm(r)) return fail(w, 400, tooLarge);
  const platform::http::FileHeader* file = platform::http::formFile(r, "favicon");
  if (file == nullptr) return fail(w, 400, core::T("admin.favicon.err_select"));
  std::string ext = headerExt(file->filename);
  if (ext != ".ico" && ext != ".png" && ext != ".gif" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") {
    return fail(w, 400, core::T("admin.favicon.err_format"));
  }
  const std::string& data = file->content;
  if (data.empty()) return fail(w, 400, core::T("admin.favicon.err_empty"));
  if (data.size() > kFaviconMaxBytes) return fail(w, 400, tooLarge);
  // ValidateFaviconImage refuses SVG too, but with the general format text; testing here first
  // gives SVG its own message.
  if (txt::ToLowerASCII(platform::http::detectContentType(data)).find("svg") != std::string::npos ||
      LooksLikeSVG(data)) {
    return fail(w, 400, core::T("admin.favicon.err_svg"));
  }
  if (auto ok = ValidateFaviconImage(data); !ok) return fail(w, 400, ok.error().message);

  // Read before the settings change, because afterwards the old path can no longer be looked up
  // for removal.
  std::string previous = EffectiveFaviconURL();
  auto saved = SaveFaviconFile(data);
  if (!saved) {
    platform::log::printf("[Favicon] 保存失败: {}", saved.error().message);
    return fail(w, 500, core::T("admin.favicon.err_save"));
  }
  std::int64_t now = std::time(nullptr);
  if (auto cfg = SaveFaviconSettings(*saved, now); !cfg) {
    // The settings still name the previous icon, so the new file would be left behind unused.
    RemoveFaviconFile(*saved);
    platform::log::printf("[Favicon] 写入配置失败: {}", cfg.error().message);
    return fail(w, 500, core::T("admin.favicon.err_config"));
  }
  // The old file goes only after the settings point to the new one. The comparison keeps the new
  // file from being deleted should both paths be equal.
  if (!previous.empty() && previous != *saved) RemoveFaviconFile(previous);
  core::writeOK(w, faviconAPIData(*saved, now), core::T("admin.favicon.updated"));
}

void AdminFaviconClearHandler(Request& r, ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  std::string previous = EffectiveFaviconURL();
  std::int64_t now = std::time(nullptr);
  // The time is stored on a reset as well, so the ?v= part of the icon link changes and browsers
  // ask again.
  if (auto cfg = SaveFaviconSettings("", now); !cfg) {
    platform::log::printf("[Favicon] 清除配置失败: {}", cfg.error().message);
    return fail(w, 500, core::T("admin.favicon.err_config"));
  }
  if (!previous.empty()) RemoveFaviconFile(previous);
  core::writeOK(w, faviconAPIData("", now), core::T("admin.favicon.reset_done"));
}

// False means no custom icon was sent; it is returned before any header is set, so the response is
// still untouched for another source.
bool ServeCustomFavicon(ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string url = EffectiveFaviconURL();
  std::string file = FaviconAbsPath(url);
  if (url.empty() || file.empty()) return false;
  auto data = platform::fs::ReadFile(file);
  // The bytes on disk are checked again, since the file may have changed or been cut short after
  // the upload.
  if (!data || data->empty() || !IsFaviconBytes(*data)) return false;
  w.header().set("Content-Type", FaviconMIMEForPath(url));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "public, max-age=3600");
  if (r.method == "HEAD") {
    // No body is written for HEAD, so the length has to be stated here.
    w.header().set("Content-Length", std::to_string(data->size()));
    w.writeHeader(200);
    return true;
  }
  w.writeHeader(200);
  w.write(*data);
  return true;
}

void ApplyFaviconToTemplate(core::TemplateData& d) {
  auto [href, type] = FaviconHrefForHTML();
  d.FaviconHref = href;
  d.FaviconType = type;
  d.FaviconURL = EffectiveFaviconURL();
  // The URL is already sanitized, so a configured path that fails the path rules counts as no
  // custom icon.
  d.FaviconCustom = !d.FaviconURL.empty();
}

void registerFaviconRoutes(platform::http::Router& rt) {
  // The server's default body limit (1 MiB) stays: an upload over the icon's own cap reaches
  // the handler and gets its translated answer instead of a bare 413.
  rt.handle("POST /api/admin/favicon", core::formOnly(AdminFaviconUploadHandler, core::refuseFormWithCode));
  rt.handle("POST /api/admin/favicon/clear", AdminFaviconClearHandler);
}

}  // namespace admin
