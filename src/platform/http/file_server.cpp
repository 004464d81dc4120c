/*
 * Answers requests with file or memory content, whole or as one byte range. fileServer, serveFile
 * and serveContent differ in how they find the content; each then hands serveFrom a name, a time,
 * a size and a Reader, so conditions, type and range are handled in one place. openInside resolves
 * symlinks before it compares the path with the root, and the opened descriptor supplies both
 * metadata and bytes. serveFrom reads the body before it sends the status, so a failed read can
 * still become a 500.
 */
#include "platform/http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <vector>

#include "platform/http/cookie.h"
#include "platform/http/sniff.h"
#include "platform/http/url.h"

namespace platform::http {

namespace {

struct ByteRange {
  std::int64_t start = 0, length = 0;
};

enum class RangeErr { None, Invalid, NoOverlap };

// "bytes=0-99,200-" as net/http reads it.
RangeErr parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeErr::None;
  constexpr std::string_view b = "bytes=";
  if (!s.starts_with(b)) return RangeErr::Invalid;
  s.remove_prefix(b.size());
  bool noOverlap = false;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto parseNum = [](std::string_view v, std::int64_t& n) {
    // Eighteen digits stay below the int64 limit of about 9.2e18, so the sum below cannot
    // overflow.
    if (v.empty() || v.size() > 18) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return true;
  };
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeErr::Invalid;
    std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
    ByteRange r;
    // No start means the last n bytes: "-500" of 1000 bytes gives start 500 and length 500, and
    // "-5000" is cut down to the whole content.
    if (start.empty()) {
      std::int64_t n;
      if (end.empty() || end.front() == '-' || !parseNum(end, n)) return RangeErr::Invalid;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      std::int64_t i;
      if (!parseNum(start, i)) return RangeErr::Invalid;
      // A range that starts behind the end is only skipped, because a later one in the list may
      // still fit.
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        std::int64_t e;
        if (!parseNum(end, e) || r.start > e) return RangeErr::Invalid;
        // The end is inclusive and may lie past the content: "900-1999" of 1000 bytes becomes 900
        // to 999, length 100.
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // One usable range is enough for success. A list of nothing but commas also ends here as None
  // with no ranges, which gives the whole content.
  if (noOverlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::None;
}

std::string extOf(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot in a folder name is no extension: "/a.b/c" gives "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

// A 304 carries no body, so the fields that describe one are removed, and this must happen before
// writeHeader.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

// Reads [off, off+len) of the source.
using Reader = std::function<bool(std::int64_t off, std::int64_t len, std::string& out)>;

void serveFrom(Request& r, ResponseWriter& w, std::string_view name, std::int64_t modTime, std::int64_t size,
               const Reader& read) {
  auto& h = w.header();
  bool getOrHead = r.method == "GET" || r.method == "HEAD";

  // Preconditions, in the order of RFC 9110 section 13.2.2 (no ETags here).
  if (auto ius = r.header.get("If-Unmodified-Since"); !ius.empty() && r.header.get("If-Match").empty() && modTime) {
    // A date that does not parse is ignored, as if the field were absent.
    if (auto t = parseHTTPDate(ius); t && modTime > *t) {
      w.writeHeader(412);
      return;
    }
  }
  // Without ETags a listed tag cannot match, so only "*" has an effect. Any value in this field
  // also switches off the If-Modified-Since check below.
  std::string inm = r.header.get("If-None-Match");
  if (!inm.empty()) {
    if (inm.find('*') != std::string::npos) {
      if (getOrHead) return writeNotModified(w);
      w.writeHeader(412);
      return;
    }
  } else if (getOrHead && modTime) {
    if (auto ims = r.header.get("If-Modified-Since"); !ims.empty()) {
      if (auto t = parseHTTPDate(ims); t && modTime <= *t) return writeNotModified(w);
    }
  }

  // A Content-Type set by the caller wins. Otherwise the extension decides, and the first 512
  // bytes are read only when it is unknown.
  if (!h.has("Content-Type")) {
    std::string ct = typeByExtension(extOf(name));
    if (ct.empty()) {
      std::string head;
      if (!read(0, std::min<std::int64_t>(512, size), head)) return error(w, "500 Internal Server Error", 500);
      ct = detectContentType(head);
    }
    h.set("Content-Type", ct);
  }
  if (modTime) h.set("Last-Modified", httpDate(modTime));

  std::string rangeHeader = getOrHead ? r.header.get("Range") : std::string();
  if (!rangeHeader.empty()) {
    if (auto ir = r.header.get("If-Range"); !ir.empty()) {
      auto t = parseHTTPDate(ir);
      // If-Range must name exactly our modification time. Anything else, an ETag included, drops
      // the range, so the client gets the whole content instead of a piece of a changed file.
      if (!t || !modTime || modTime != *t) rangeHeader.clear();
    }
  }
  std::vector<ByteRange> ranges;
  RangeErr re = parseRange(rangeHeader, size, ranges);
  if (re != RangeErr::None) {
    if (re == RangeErr::NoOverlap) h.set("Content-Range", fmt::format("bytes */{}", size));
    return error(w, re == RangeErr::NoOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
  }
  std::int64_t start = 0, length = size;
  int code = 200;
  // One range is answered with 206; several are answered with the whole file.
  if (ranges.size() == 1) {
    start = ranges[0].start;
    length = ranges[0].length;
    code = 206;
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
  }
  h.set("Accept-Ranges", "bytes");
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(length));
  // HEAD gets the same status and fields as GET, but returns before the content is read.
  if (r.method == "HEAD") {
    w.writeHeader(code);
    return;
  }
  std::string body;
  if (length > 0 && !read(start, length, body)) return error(w, "500 Internal Server Error", 500);
  w.writeHeader(code);
  w.write(body);
}

// The canonical path of p, "" when it does not resolve.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

void localRedirect(Request& r, ResponseWriter& w, std::string target) {
  // The query is carried over, since a Location without one would lose it.
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

enum class OpenResult { Ok, NotFound, Forbidden, Error };

// Owns the descriptor and closes it on every return path. It must outlive the Reader made from its
// fd.
struct OpenFile {
  int fd = -1;
  struct stat st {};
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens root + name (name is a cleaned absolute slash path) when it stays inside root.
OpenResult openInside(const std::string& root, const std::string& name, OpenFile& f, bool& isDir) {
  // c_str() would end at the NUL, so the system calls would see a shorter name than the one asked
  // for.
  if (name.find('\0') != std::string::npos) return OpenResult::NotFound;
  std::string rootReal = realPath(root.empty() ? "." : root);
  if (rootReal.empty()) return OpenResult::NotFound;
  std::string full = rootReal + name;
  std::string real = realPath(full);
  if (real.empty()) return errno == EACCES ? OpenResult::Forbidden : OpenResult::NotFound;
  // The added slash keeps a sibling out: with root "/srv/www", the path "/srv/www2/x" would pass a
  // bare prefix test. Root "/" already ends in one.
  if (real != rootReal && !real.starts_with(rootReal == "/" ? rootReal : rootReal + "/")) return OpenResult::NotFound;
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; the type check after fstat then
  // refuses it.
  f.fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return errno == EACCES ? OpenResult::Forbidden : OpenResult::NotFound;
  if (::fstat(f.fd, &f.st) != 0) return OpenResult::Error;
  isDir = S_ISDIR(f.st.st_mode);
  if (!isDir && !S_ISREG(f.st.st_mode)) return OpenResult::NotFound;
  return OpenResult::Ok;
}

// The Reader borrows fd and does not close it. pread may return fewer bytes than asked, so it
// loops; reaching the end early, as when the file has shrunk, counts as failure.
Reader fdReader(int fd) {
  return [fd](std::int64_t off, std::int64_t len, std::string& out) {
    out.resize(std::size_t(len));
    std::int64_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, out.data() + got, std::size_t(len - got), off + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += n;
    }
    return true;
  };
}

void answerOpenError(ResponseWriter& w, OpenResult res) {
  if (res == OpenResult::Forbidden) return error(w, "403 Forbidden", 403);
  if (res == OpenResult::Error) return error(w, "500 Internal Server Error", 500);
  error(w, "404 page not found", 404);
}

}  // namespace

Handler stripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](Request& r, ResponseWriter& w) {
    if (!r.path.starts_with(prefix)) return error(w, "404 page not found", 404);
    std::string oldPath = r.path, oldRaw = r.rawPath;
    r.path = r.path.substr(prefix.size());
    // When the raw form spells the prefix differently, for instance with escapes, it is rebuilt
    // from the stripped path. Both fields are put back after h returns, so the caller sees the
    // request unchanged.
    r.rawPath = r.rawPath.starts_with(prefix) ? r.rawPath.substr(prefix.size()) : escapePath(r.path);
    h(r, w);
    r.path = std::move(oldPath);
    r.rawPath = std::move(oldRaw);
  };
}

Handler fileServer(std::string root) {
  return [root = std::move(root)](Request& r, ResponseWriter& w) {
    std::string upath = r.path;
    if (!upath.starts_with("/")) upath = "/" + upath;
    if (upath.ends_with("/index.html")) return localRedirect(r, w, "./");
    std::string name = cleanSlashPath(upath);
    OpenFile f;
    bool isDir = false;
    auto res = openInside(root, name, f, isDir);
    // No listings and no index files: a directory does not exist for this server.
    if (res == OpenResult::Ok && isDir) res = OpenResult::NotFound;
    if (res != OpenResult::Ok) return answerOpenError(w, res);
    // Only a regular file gets here, and it has no trailing slash: "/a.css/" is sent to
    // "../a.css", which the client resolves to "/a.css".
    if (upath.ends_with("/")) {
      auto base = name.substr(name.rfind('/') + 1);
      return localRedirect(r, w, "../" + base);
    }
    serveFrom(r, w, name, f.st.st_mtim.tv_sec, f.st.st_size, fdReader(f.fd));
  };
}

// filePath is opened as given, without the root check of openInside, so the choice of file lies
// with the caller.
void serveFile(Request& r, ResponseWriter& w, const std::string& filePath) {
  OpenFile f;
  f.fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return answerOpenError(w, errno == EACCES ? OpenResult::Forbidden : OpenResult::NotFound);
  if (::fstat(f.fd, &f.st) != 0 || !S_ISREG(f.st.st_mode)) return answerOpenError(w, OpenResult::NotFound);
  serveFrom(r, w, filePath, f.st.st_mtim.tv_sec, f.st.st_size, fdReader(f.fd));
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, std::int64_t modTime,
                  std::string_view content) {
  // The lambda holds only a view. That is enough because serveFrom uses the Reader before it
  // returns, so content has to live just as long as this call.
  serveFrom(r, w, name, modTime, std::int64_t(content.size()),
            [content](std::int64_t off, std::int64_t len, std::string& out) {
              out.assign(content.substr(std::size_t(off), std::size_t(len)));
              return true;
            });
}

}  // namespace platform::http
