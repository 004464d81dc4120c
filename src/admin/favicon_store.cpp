/*
 * Keeps the custom icon as a file on disk plus a web path and revision in the configuration. Paths
 * that are read from the settings, stored in them or turned into file names pass through
 * sanitizeFaviconWebPath, so these uses share one rule. Image bytes are recognised by signature
 * and then measured from their headers, without decoding the picture. Saving the file and saving
 * the settings are separate steps that know nothing of each other: the caller validates first,
 * then writes the file, then the settings.
 */
#include "admin/favicon_store.h"

#include <chrono>
#include <cstdio>

#include "core/config.h"
#include "core/i18n.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

// Only the header readers of the three formats the icon check names; a private copy so the
// other decoders of the library never see upload bytes.
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace admin {

namespace txt = platform::text;

namespace {

constexpr std::string_view kWebPrefix = "/cache/favicon/";

// The length test must come first: substr throws when off lies beyond the end of the data.
bool at(std::string_view d, std::size_t off, std::string_view sig) {
  return d.size() >= off + sig.size() && d.substr(off, sig.size()) == sig;
}

std::string lastExt(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : txt::ToLowerASCII(name.substr(dot));
}

// Plain char may be signed, so without the cast a byte such as 0xFF would turn into a huge
// unsigned value.
unsigned u8(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

}  // namespace

// Accepts a single file name with a known image extension directly under the prefix, and returns
// "" for the rest. "/cache/favicon/a.png" comes back unchanged, while "/cache/favicon/a/b.png"
// fails on the inner slash. File removal relies on this, so loosening it widens what can be
// deleted.
std::string sanitizeFaviconWebPath(std::string_view p) {
  std::string_view s = txt::TrimSpaceView(p);
  if (!s.starts_with(kWebPrefix)) return "";
  std::string_view name = s.substr(kWebPrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return "";
  }
  std::string ext = lastExt(name);
  if (ext != ".ico" && ext != ".png" && ext != ".gif" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") return "";
  return std::string(s);
}

std::string EffectiveFaviconURL() {
  auto cfg = core::GetConfig();
  return cfg ? sanitizeFaviconWebPath(cfg->app.favicon_url) : "";
}

std::int64_t EffectiveFaviconRevision() {
  auto cfg = core::GetConfig();
  return cfg && cfg->app.favicon_revision > 0 ? cfg->app.favicon_revision : 0;
}

// A revision of 1700000000 gives "/favicon.ico?v=1700000000". Without a configuration or a
// positive revision the link carries no version.
std::string FaviconPublicHref() {
  std::int64_t rev = EffectiveFaviconRevision();
  return rev <= 0 ? "/favicon.ico" : "/favicon.ico?v=" + std::to_string(rev);
}

std::pair<std::string, std::string> FaviconHrefForHTML() {
  std::string url = EffectiveFaviconURL();
  return {FaviconPublicHref(), url.empty() ? "image/x-icon" : FaviconMIMEForPath(url)};
}

std::string FaviconMIMEForPath(std::string_view p) {
  std::string_view s = txt::TrimSpaceView(p);
  auto slash = s.rfind('/');
  // Only the part after the last slash is searched, so a dot in a directory name is not taken for
  // an extension.
  std::string ext = lastExt(slash == std::string_view::npos ? s : s.substr(slash + 1));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/x-icon";
}

std::string FaviconAbsPath(std::string_view webPath) {
  std::string ok = sanitizeFaviconWebPath(webPath);
  if (ok.empty()) return "";
  // The result is relative to the working directory: "/cache/favicon/a.png" becomes
  // "cache/favicon/a.png".
  return std::string(kFaviconDir) + "/" + ok.substr(kWebPrefix.size());
}

platform::Result<std::string> SaveFaviconFile(std::string_view data) {
  if (data.empty()) return platform::fail(core::T("admin.favicon.err_empty"));
  if (auto r = platform::fs::MkdirAll(kFaviconDir, 0755); !r) {
    return platform::fail(core::T("admin.favicon.err_mkdir") + ": " + r.error().message);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The nanosecond time gives each upload its own name, so the icon in use is not overwritten
  // before the settings change. The extension comes from the bytes, not from the uploaded file
  // name.
  std::string name = "favicon_" + std::to_string(ns) + detectFaviconExt(data);
  if (auto r = platform::fs::WriteFileAtomic(std::string(kFaviconDir) + "/" + name, data, 0644); !r) {
    return platform::fail(core::T("admin.favicon.err_save") + ": " + r.error().message);
  }
  return std::string(kWebPrefix) + name;
}

void RemoveFaviconFile(std::string_view webPath) {
  std::string file = FaviconAbsPath(webPath);
  // An unacceptable path does nothing, and a failed removal is ignored.
  if (!file.empty()) std::remove(file.c_str());
}

platform::Result<void> SaveFaviconSettings(std::string_view webPath, std::int64_t revision) {
  // A path that fails the rules is stored as "", which has the same effect as a reset.
  std::string url = sanitizeFaviconWebPath(webPath);
  return core::UpdateAndSave([&](core::Config& c) -> platform::Result<void> {
    c.app.favicon_url = url;
    c.app.favicon_revision = revision;
    return {};
  });
}

bool LooksLikeSVG(std::string_view data) {
  // The whole content is searched, not just its start, so markup behind a long preamble is found
  // too.
  std::string lower = txt::ToLowerASCII(data);
  return lower.find("<svg") != std::string::npos || lower.find("image/svg+xml") != std::string::npos;
}

// The explicit length 4 is needed because the signature starts with a zero byte; built from the
// bare literal, the view would be empty and match everything.
bool isICOFormat(std::string_view d) { return d.size() >= 6 && at(d, 0, std::string_view("\0\0\1\0", 4)); }

namespace {

// The extension of the first matching signature, "" when none matches.
std::string signatureExt(std::string_view d) {
  // The length tests per format also refuse data that has the right signature but is too short to
  // be an image of that kind.
  if (d.size() < 4) return "";
  if (isICOFormat(d)) return ".ico";
  if (d.size() >= 8 && at(d, 0, "\x89PNG")) return ".png";
  if (at(d, 0, "\xFF\xD8")) return ".jpg";
  if (d.size() >= 6 && (at(d, 0, "GIF87a") || at(d, 0, "GIF89a"))) return ".gif";
  if (d.size() >= 12 && at(d, 0, "RIFF") && at(d, 8, "WEBP")) return ".webp";
  return "";
}

}  // namespace

// The ".ico" fallback is not reached for data that passed ValidateFaviconImage, which demands a
// known signature.
std::string detectFaviconExt(std::string_view data) {
  std::string ext = signatureExt(data);
  return ext.empty() ? ".ico" : ext;
}

bool IsFaviconBytes(std::string_view data) { return !signatureExt(data).empty(); }

platform::Result<ImageSize> icoImageDimensions(std::string_view d) {
  if (!isICOFormat(d)) return platform::fail("invalid ICO file");
  unsigned count = u8(d, 4) | (u8(d, 5) << 8);
  // The count is a little-endian 16-bit value. Requiring the full directory here keeps the loop's
  // reads within the data: 32 entries need 6 + 16 * 32 = 518 bytes.
  if (count < 1 || count > 32 || d.size() < 6 + 16 * std::size_t(count)) return platform::fail("invalid ICO file");
  ImageSize s;
  for (unsigned i = 0; i < count; ++i) {
    std::size_t off = 6 + 16 * std::size_t(i);
    // A side is stored in one byte, where 0 means 256.
    int w = u8(d, off) == 0 ? 256 : int(u8(d, off));
    int h = u8(d, off + 1) == 0 ? 256 : int(u8(d, off + 1));
    // The largest width and height over the entries count, so a file with 16x16 and 48x48 images
    // is reported as 48x48.
    s.width = std::max(s.width, w);
    s.height = std::max(s.height, h);
  }
  return s;
}

platform::Result<ImageSize> webpImageDimensions(std::string_view d) {
  if (d.size() < 30 || !at(d, 0, "RIFF") || !at(d, 8, "WEBP")) return platform::fail("not webp");
  auto pos = d.find("VP8X");
  // The 18 bytes are the 8-byte chunk header and its 10-byte payload; the last byte read below is
  // p + 9, which is pos + 17.
  if (pos == std::string_view::npos || d.size() - pos < 18) return platform::fail("no VP8X");
  std::size_t p = pos + 8;
  ImageSize s;
  // Each side is stored as a 24-bit little-endian number, one less than the real size: bytes FF 00
  // 00 mean 256.
  s.width = 1 + int(u8(d, p + 4) | (u8(d, p + 5) << 8) | (u8(d, p + 6) << 16));
  s.height = 1 + int(u8(d, p + 7) | (u8(d, p + 8) << 8) | (u8(d, p + 9) << 16));
  return s;
}

platform::Result<ImageSize> faviconImageDimensions(std::string_view d) {
  // ICO and WebP need their own readers, since stb_image is built here for PNG, JPEG and GIF.
  if (isICOFormat(d)) return icoImageDimensions(d);
  int w = 0, h = 0, comp = 0;
  // stb_image takes the length as an int, so larger data must not reach the cast.
  if (d.size() <= static_cast<std::size_t>(INT32_MAX) &&
      stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(d.data()), int(d.size()), &w, &h, &comp) == 1) {
    return ImageSize{w, h};
  }
  if (auto s = webpImageDimensions(d)) return s;
  return platform::fail("unable to detect favicon size");
}

platform::Result<void> ValidateFaviconImage(std::string_view data) {
  if (data.empty()) return platform::fail(core::T("admin.favicon.err_empty"));
  if (data.size() > kFaviconMaxBytes) return platform::fail(core::Tf("admin.favicon.err_too_large", 128));
  if (LooksLikeSVG(data) || !IsFaviconBytes(data)) return platform::fail(core::T("admin.favicon.err_format"));
  auto size = faviconImageDimensions(data);
  if (!size) return platform::fail(core::T("admin.favicon.err_format"));
  // Both limits are inclusive: sides of 16 and 256 pass, 15 and 257 do not.
  if (size->width < kFaviconMinSide || size->height < kFaviconMinSide) {
    return platform::fail(core::Tf("admin.favicon.err_size_min", kFaviconMinSide, kFaviconMinSide, size->width,
                                   size->height));
  }
  if (size->width > kFaviconMaxSide || size->height > kFaviconMaxSide) {
    return platform::fail(core::Tf("admin.favicon.err_size_max", kFaviconMaxSide, kFaviconMaxSide, size->width,
                                   size->height));
  }
  return {};
}

}  // namespace admin
