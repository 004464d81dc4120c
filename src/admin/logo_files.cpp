/*
 * Stores uploaded logos under one fixed name per surface, serves them, reads both logo sets from
 * the settings form and prepares them for pages. An upload replaces the file but leaves the
 * configuration alone; saveLogoFieldsFromRequest stores the chosen address and removes files the
 * new choice no longer uses. The "site_logo." and "user_logo." name prefixes link these steps, as
 * upload, cleanup, serving and the check of the site address depend on them. Values are normalized
 * when the form is read and again when a page is built.
 */
#include "admin/logo_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "core/config.h"
#include "core/envelope.h"
#include "core/form_guard.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/logo.h"
#include "platform/fs/fs.h"
#include "platform/http/file_server.h"
#include "platform/http/multipart.h"
#include "platform/http/sniff.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace admin {

namespace txt = platform::text;
namespace stdfs = std::filesystem;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The closing dot is part of the prefix, so a name such as "site_logo_old.png" is neither served
// nor cleaned up.
constexpr const char* kSitePrefix = "site_logo.";
constexpr const char* kUserPrefix = "user_logo.";

bool allowedLogoExt(std::string_view ext) {
  std::string e = txt::ToLowerASCII(ext);
  return e == ".png" || e == ".jpg" || e == ".jpeg" || e == ".gif" || e == ".webp";
}

// From the last "."; "" when there is none or a "/" follows it.
std::string fileExt(std::string_view name) {
  // The case is kept: "Logo.PNG" gives ".PNG". "a.b/c" gives "" because the dot belongs to a
  // directory.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

// "/cache/logo/site_logo.png" gives "site_logo.png" and "a/b/" gives "b". An empty path gives "."
// and a bare slash gives "/", two results ServeSiteLogo has to refuse.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  auto slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return b.empty() ? "/" : std::string(b);
}

void uploadErr(ResponseWriter& w, int status, std::string_view key) { core::writeErr(w, status, status, core::T(key)); }

// Advances by whole decoded characters, so the cut never falls inside a multi-byte one: the first
// 2 of "héllo" are 3 bytes. A shorter string comes back whole.
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += txt::DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

platform::Error imageRequired() { return platform::Error{core::T("admin.logo.err_image_required")}; }

}  // namespace

void removeCachedLogosByPrefix(std::string_view prefix, std::string_view keep) {
  std::error_code ec;
  stdfs::directory_iterator it(kLogoDir, ec), end;
  // The paths are collected first and removed after the loop, so the directory does not change
  // while it is being read. If it cannot be opened, the loop is skipped and nothing is removed;
  // failed removals are ignored.
  std::vector<stdfs::path> doomed;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name == keep) continue;
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) stdfs::remove(p, ec);
}

// A new cached image keeps its own file and drops the other site files. Otherwise, as on a change
// to a text logo, all site files go if the previous logo was a cached one. If neither address is
// cached, the directory is left alone.
void cleanupUnusedCachedLogos(std::string_view prevURL, std::string_view newURL, bool newIsImage) {
  if (newIsImage && core::IsCachedLogoURL(newURL)) {
    removeCachedLogosByPrefix(kSitePrefix, baseName(txt::TrimSpaceView(newURL)));
  } else if (core::IsCachedLogoURL(prevURL)) {
    removeCachedLogosByPrefix(kSitePrefix);
  }
}

void cleanupUnusedCachedUserLogos(std::string_view prevURL, std::string_view newURL, bool newIsImage) {
  // The user logo may have an address that is not a "user_logo." file. Such an address must not be
  // taken as the file to keep, so the prefix is checked as well as the cache location.
  auto isUserFile = [](std::string_view u) {
    return core::IsCachedLogoURL(u) && txt::ToLower(u).find(kUserPrefix) != std::string::npos;
  };
  if (newIsImage && isUserFile(newURL)) {
    removeCachedLogosByPrefix(kUserPrefix, baseName(txt::TrimSpaceView(newURL)));
  } else if (isUserFile(prevURL)) {
    removeCachedLogosByPrefix(kUserPrefix);
  }
}

void HandleAdminLogoUpload(Request& r, ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  // The size is tested before parsing, so an oversized body is not taken apart.
  if (r.body.size() > kLogoMaxBodyBytes || !platform::http::parseMultipartForm(r)) {
    return uploadErr(w, 400, "admin.logo.err_too_large");
  }
  const platform::http::FileHeader* file = platform::http::formFile(r, "logo");
  if (file == nullptr) return uploadErr(w, 400, "admin.logo.err_select");
  std::string ext = txt::ToLowerASCII(fileExt(file->filename));
  if (!allowedLogoExt(ext)) return uploadErr(w, 400, "admin.logo.err_ext");
  if (file->content.empty()) return uploadErr(w, 400, "admin.logo.err_empty");
  // The body limit leaves 1 KiB for the form around the file, so a file a few bytes over 2 MiB can
  // still get this far.
  if (file->content.size() > kLogoMaxFileBytes) return uploadErr(w, 400, "admin.logo.err_too_large");
  std::string sniffed = platform::http::detectContentType(file->content);
  // The extension is only what the client claims, so the content must look like an image too. SVG
  // is refused although its type also starts with "image/".
  if (!sniffed.starts_with("image/") || sniffed.find("svg") != std::string::npos) {
    return uploadErr(w, 400, "admin.logo.err_ext");
  }
  if (!platform::fs::MkdirAll(kLogoDir, 0755)) return uploadErr(w, 500, "admin.logo.err_mkdir");

  std::string surface = txt::ToLower(txt::TrimSpaceView(r.formValue("surface")));
  // A missing or unknown surface counts as "public", so just these two values reach the prefix
  // choice and the answer.
  if (surface != "user") surface = "public";
  const char* prefix = surface == "user" ? kUserPrefix : kSitePrefix;
  // The prefix already ends in a dot, so the one in ext is dropped: "site_logo." and ".png" give
  // "site_logo.png".
  std::string name = std::string(prefix) + ext.substr(1);
  // Written beside and renamed into place; the older files go only once the new one is there,
  // so a failed write keeps the logo the site shows.
  if (!platform::fs::WriteFileAtomic(std::string(kLogoDir) + "/" + name, file->content, 0644)) {
    return uploadErr(w, 500, "admin.logo.err_save");
  }
  // A logo of the same type was overwritten in place, but one with another extension has another
  // name: after a PNG replaces a JPEG, site_logo.jpg is removed here.
  removeCachedLogosByPrefix(prefix, name);
  std::string url = "/cache/logo/" + name;
  core::writeOK(w, core::Json{{"logo", url}, {"url", url}, {"surface", surface}}, core::T("admin.logo.uploaded"));
}

void ServeSiteLogo(Request& r, ResponseWriter& w) {
  std::string_view p = r.path;
  // 12 is the length of "/cache/logo/".
  if (p.starts_with("/cache/logo/")) p.remove_prefix(12);
  std::string name = baseName(txt::TrimSpaceView(p));
  // Only the last path segment is used, and it must have a logo prefix and an allowed extension,
  // so other files in the directory are not served.
  bool ok = !name.empty() && name != "." && name != "/" &&
            (name.starts_with(kSitePrefix) || name.starts_with(kUserPrefix)) && allowedLogoExt(fileExt(name));
  std::string file = std::string(kLogoDir) + "/" + name;
  struct stat st {};
  // The checks on the name come first, so a refused name is not looked up on disk. A missing file
  // and a directory get the same not-found answer.
  if (!ok || ::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    platform::http::notFound(r, w);
    return;
  }
  platform::http::serveFile(r, w, file);
}

platform::Result<LogoPayload> parseLogoPayloadFromForm(Request& r, const LogoFormKeys& k) {
  LogoPayload p;
  p.type = core::NormalizeLogoType(r.formValue(k.type));
  p.logo = txt::TrimSpace(r.formValue(k.logo));
  if (p.type == "image") {
    p.logo = core::NormalizeLogoImageURL(p.logo);
    // An image has no sensible default, so an unusable address stops the save, while a blank text
    // logo is replaced by the default text below.
    if (p.logo.empty()) return std::unexpected(imageRequired());
  } else {
    // The limit counts characters, not bytes, and longer text is shortened without an error.
    if (txt::RuneCount(p.logo) > 64) p.logo = firstRunes(p.logo, 64);
    if (txt::TrimSpaceView(p.logo).empty()) p.logo = core::DefaultSiteLogoText();
  }
  p.icon = core::NormalizeLogoIcon(r.formValue(k.icon));
  p.iconColor = core::NormalizeLogoIconColor(r.formValue(k.iconColor));
  p.iconShape = core::NormalizeLogoIconShape(r.formValue(k.iconShape));
  // 28 and 16 are the fallbacks handed to the size parser. They match the defaults in
  // ApplyLogoToTemplate and should be changed together with them.
  p.iconSize = core::NormalizeLogoIconSize(core::ParseLogoSizeInt(r.formValue(k.iconSize), 28));
  p.fontSize = core::NormalizeLogoFontSize(core::ParseLogoSizeInt(r.formValue(k.fontSize), 16));
  p.textColor = core::NormalizeLogoTextColor(r.formValue(k.textColor));
  return p;
}

platform::Result<void> saveLogoFieldsFromRequest(Request& r) {
  auto cfg = core::GetConfig();
  // The old addresses are taken before the update, because the cleanup needs to know which files
  // were in use.
  std::string prevSite = cfg ? txt::TrimSpace(cfg->app.logo) : "";
  std::string prevUser = cfg ? txt::TrimSpace(cfg->app.user_logo) : "";

  auto site = parseLogoPayloadFromForm(r, {"logo_type", "logo", "logo_icon", "logo_icon_color", "logo_icon_shape",
                                           "logo_icon_size", "logo_font_size", "logo_text_color"});
  if (!site) return std::unexpected(site.error());
  // The site logo must name an uploaded "site_logo." file. An address that passed normalization
  // but lacks that prefix is refused with the same text as an empty one.
  if (site->type == "image" && txt::ToLower(site->logo).find(kSitePrefix) == std::string::npos) {
    return std::unexpected(imageRequired());
  }
  auto user = parseLogoPayloadFromForm(
      r, {"user_logo_type", "user_logo", "user_logo_icon", "user_logo_icon_color", "user_logo_icon_shape",
          "user_logo_icon_size", "user_logo_font_size", "user_logo_text_color"});
  if (!user) return std::unexpected(user.error());
  // The user logo is held to IsSiteLogoURL instead of one file prefix. Both sets are checked
  // before the cleanup, so a refused form leaves the files alone.
  if (user->type == "image" && (user->logo.empty() || !core::IsSiteLogoURL(user->logo))) {
    return std::unexpected(imageRequired());
  }

  bool siteImage = site->type == "image";
  bool userImage = user->type == "image";
  // A text logo passes an empty address, so its text is not mistaken for a file to keep.
  cleanupUnusedCachedLogos(prevSite, siteImage ? site->logo : "", siteImage);
  cleanupUnusedCachedUserLogos(prevUser, userImage ? user->logo : "", userImage);
  // Both sets are assigned within one update, so they are stored together.
  return core::UpdateAndSave([&](core::Config& c) -> platform::Result<void> {
    auto& a = c.app;
    a.logo_type = site->type;
    a.logo = site->logo;
    a.logo_icon = site->icon;
    a.logo_icon_color = site->iconColor;
    a.logo_icon_shape = site->iconShape;
    a.logo_icon_size = site->iconSize;
    a.logo_font_size = site->fontSize;
    a.logo_text_color = site->textColor;
    a.user_logo_type = user->type;
    a.user_logo = user->logo;
    a.user_logo_icon = user->icon;
    a.user_logo_icon_color = user->iconColor;
    a.user_logo_icon_shape = user->iconShape;
    a.user_logo_icon_size = user->iconSize;
    a.user_logo_font_size = user->fontSize;
    a.user_logo_text_color = user->textColor;
    return {};
  });
}

void ApplyLogoToTemplate(core::TemplateData& d) {
  std::string siteName = txt::TrimSpace(d.SiteName);
  if (siteName.empty()) siteName = core::AppSiteName();
  auto cfg = core::GetConfig();
  // app points into the configuration held by cfg, so cfg must stay in scope. It is null when
  // there is no configuration, and the defaults below then apply.
  const core::AppConfig* app = cfg ? &cfg->app : nullptr;

  core::EffectiveLogo site{"text", "", "", core::kDefaultLogoIconColor, "square", 28, 16, ""};
  if (app) {
    site = {core::NormalizeLogoType(app->logo_type),
            txt::TrimSpace(app->logo),
            core::NormalizeLogoIcon(app->logo_icon),
            core::NormalizeLogoIconColor(app->logo_icon_color),
            core::NormalizeLogoIconShape(app->logo_icon_shape),
            core::NormalizeLogoIconSize(app->logo_icon_size),
            core::NormalizeLogoFontSize(app->logo_font_size),
            core::NormalizeLogoTextColor(app->logo_text_color)};
  }
  // Type, address and text as shown: a refused image address falls back to a blank text logo.
  struct Shown {
    std::string type, url, text;
    bool accepted = false;
  };
  auto shown = [&](const core::EffectiveLogo& l) {
    Shown s{l.type, "", "", false};
    std::string logoText = l.logo;
    if (s.type == "image") {
      s.url = core::NormalizeLogoImageURL(l.logo);
      if (s.url.empty()) {
        s.type = "text";
        // Cleared so that the refused address does not appear as the logo's text.
        logoText.clear();
      } else {
        s.accepted = true;
      }
    }
    // An image logo carries the site name as its text; a text logo shows its own text as resolved
    // by core.
    s.text = s.type == "image" ? siteName : core::ResolveDisplayLogoText(logoText);
    return s;
  };

  Shown s = shown(site);
  d.LogoType = s.type;
  d.LogoURL = s.url;
  d.LogoText = s.text;
  d.LogoIcon = site.icon;
  d.LogoIconColor = site.icon_color;
  d.LogoIconShape = site.icon_shape;
  d.LogoIconSize = site.icon_size;
  d.LogoFontSize = site.font_size;
  d.LogoTextColor = site.text_color;
  // Custom means an accepted image, or a text logo with its own text or an icon. For a refused
  // image the stored value is an address, not text, so it counts as blank and only an icon can
  // make the logo custom.
  d.LogoCustom = s.accepted || (s.type == "text" && (!txt::TrimSpaceView(site.type == "image" ? "" : site.logo).empty() ||
                                                     !site.icon.empty()));
  // The site's form fields repeat the shown values, so a refused image address appears in the form
  // as a text logo.
  d.LogoFormType = d.LogoType;
  d.LogoFormImage = d.LogoURL;
  d.LogoFormText = d.LogoText;

  // Without a configuration the user logo takes the same defaults as the site logo.
  core::EffectiveLogo user = app ? core::EffectiveUserLogo(app) : site;
  Shown u = shown(user);
  d.UserLogoType = u.type;
  d.UserLogoURL = u.url;
  d.UserLogoText = u.text;
  d.UserLogoIcon = user.icon;
  d.UserLogoIconColor = user.icon_color;
  d.UserLogoIconShape = user.icon_shape;
  d.UserLogoIconSize = user.icon_size;
  d.UserLogoFontSize = user.font_size;
  d.UserLogoTextColor = user.text_color;

  // The user form fields are set only when a user logo is configured; otherwise they keep the
  // values they came with.
  d.UserLogoConfigured = app && core::UserLogoConfigured(app);
  if (d.UserLogoConfigured) {
    // These come from the stored settings, not from the shown result. A stored image whose address
    // is refused therefore keeps the type "image" in the form, with an empty address.
    d.UserLogoFormType = core::NormalizeLogoType(app->user_logo_type);
    d.UserLogoFormIcon = core::NormalizeLogoIcon(app->user_logo_icon);
    d.UserLogoFormIconColor = core::NormalizeLogoIconColor(app->user_logo_icon_color);
    d.UserLogoFormIconShape = core::NormalizeLogoIconShape(app->user_logo_icon_shape);
    d.UserLogoFormIconSize = core::NormalizeLogoIconSize(app->user_logo_icon_size);
    d.UserLogoFormFontSize = core::NormalizeLogoFontSize(app->user_logo_font_size);
    d.UserLogoFormTextColor = core::NormalizeLogoTextColor(app->user_logo_text_color);
    std::string stored = txt::TrimSpace(app->user_logo);
    if (d.UserLogoFormType == "image") {
      d.UserLogoFormImage = core::NormalizeLogoImageURL(stored);
      d.UserLogoFormText = siteName;
    } else {
      d.UserLogoFormText = stored.empty() ? core::DefaultSiteLogoText() : stored;
    }
  }
}

void registerLogoRoutes(platform::http::Router& rt) {
  // The route's own limit sits above the upload cap, so an oversized upload still gets the
  // translated answer of the handler rather than the server's bare 413.
  rt.handle("POST /api/admin/logo-upload", core::formOnly(HandleAdminLogoUpload, core::refuseFormWithCode), {.maxBodyBytes = 2 * kLogoMaxBodyBytes});
  rt.handle("GET /cache/logo/", ServeSiteLogo);
}

}  // namespace admin
