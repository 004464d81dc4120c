// The "/language/" route: flag icons of the installed packs, nothing else.
#include <filesystem>

#include "core/i18n.h"
#include "platform/http/file_server.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace core {

namespace stdfs = std::filesystem;

namespace {

void plain(platform::http::ResponseWriter& w, std::string_view text, int code) {
  platform::http::error(w, text, code);
}

}  // namespace

// Method, path shape, pack and file are checked in turn, and each failed check answers and
// returns. Below the prefix, 403 means a path of the wrong shape and 404 a pack or file that does
// not exist.
void ServeLanguagePackAsset(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    plain(w, "Method Not Allowed", 405);
    return;
  }
  // Tested on the path as received, since the cleaned one may no longer show the dots.
  if (r.path.find("..") != std::string::npos) {
    plain(w, "forbidden", 403);
    return;
  }
  std::string clean = platform::http::cleanSlashPath(r.path);
  const std::string prefix = "/language/";
  if (!clean.starts_with(prefix)) {
    plain(w, "404 page not found", 404);
    return;
  }
  // "/language/en/us.svg" leaves "en/us.svg", split into code "en" and name "us.svg". Without a
  // second slash the name stays empty and the shape check below answers 403.
  std::string rest = clean.substr(prefix.size());
  auto slash = rest.find('/');
  std::string codePart = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // A well-formed code of a folder without a pack is "not found", not "forbidden".
  std::string code = NormalizeLocale(codePart);
  if (code.empty()) {
    std::string c = platform::text::ToLower(platform::text::TrimSpace(codePart));
    // A slash cannot occur here because codePart ends at the first one. "." would name the
    // language folder itself.
    if (!c.empty() && c != "." && c.find('\\') == std::string::npos) code = c;
  }
  if (slash == std::string::npos || name.empty() || name.find('/') != std::string::npos || code.empty() ||
      platform::text::ToLowerASCII(stdfs::path(name).extension().string()) != ".svg") {
    plain(w, "forbidden", 403);
    return;
  }
  if (!LanguagePackExists(code)) {
    plain(w, "404 page not found", 404);
    return;
  }
  std::error_code ec1, ec2;
  // Both paths are made absolute and normalised in the same way, otherwise lexically_relative
  // could not compare them. A result that begins with ".." lies outside the language folder.
  stdfs::path base = stdfs::absolute(localeDir(), ec1).lexically_normal();
  stdfs::path file = stdfs::absolute(stdfs::path(localeDir()) / code / name, ec2).lexically_normal();
  auto rel = file.lexically_relative(base);
  if (ec1 || ec2 || rel.empty() || *rel.begin() == "..") {
    plain(w, "forbidden", 403);
    return;
  }
  std::error_code ec;
  auto st = stdfs::status(file, ec);
  if (ec || !stdfs::exists(st) || stdfs::is_directory(st)) {
    plain(w, "404 page not found", 404);
    return;
  }
  w.header().set("Content-Type", "image/svg+xml; charset=utf-8");
  // Browsers may keep an icon for 86400 seconds, one day, so a replaced file can take that long to
  // show. The headers must be set before serveFile starts the response.
  w.header().set("Cache-Control", "public, max-age=86400");
  platform::http::serveFile(r, w, file.string());
}

}  // namespace core
