/*
 * Recognises, lists, orders and checks upgrade packages on disk. Two name patterns built from the
 * product code decide what counts as a package, and both the path building and the directory scan
 * rely on them; the version cut from the name then puts the list in order. The SHA-256 check
 * stands apart and does not look at names. The only shared state is the pattern pair, built once
 * and read afterwards.
 */
#include "hub/ota_files.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/official_brand.h"
#include "platform/text/text.h"

namespace hub {

namespace fs = std::filesystem;
using platform::text::TrimSpace;

namespace {

struct Patterns {
  std::unique_ptr<RE2> complete, partial;
};

// Built under call_once because worker and request threads may come here together; the product
// code is therefore fixed at first use. It is quoted so that a dot in it matches only a dot. Three
// numeric parts are required: "-1.2.3.zip" after the code matches, "-1.2.zip" does not.
const Patterns& patterns() {
  static Patterns p;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string code = RE2::QuoteMeta(core::RecordedProductCode());
    p.complete = std::make_unique<RE2>("^" + code + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip$)");
    p.partial = std::make_unique<RE2>("^" + code + R"(-[0-9]+\.[0-9]+\.[0-9]+\.zip\.part$)");
  });
  return p;
}

std::string cleanPath(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// A lone "/" is kept, so the root directory does not turn into an empty string.
std::string trimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

platform::json::OrderedJson toJson(const otaFileEntry& e) {
  platform::json::OrderedJson j;
  j["filename"] = e.filename;
  j["version"] = e.version;
  j["edition"] = e.edition;
  j["size_bytes"] = e.size_bytes;
  j["modified_at"] = e.modified_at;
  j["is_partial"] = e.is_partial;
  j["verify_state"] = e.verify_state;
  return j;
}

// This is the working directory at the time of the call, not the place of the executable, so a
// later chdir would move it.
std::string otaProgramRoot() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string(".") : p.string();
}

// Backslashes are turned first, so "a\b.zip" and "a/b.zip" both give "b.zip"; a name ending in a
// slash gives "".
std::string filepathBaseSafe(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  auto slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  return TrimSpace(s);
}

bool otaIsPackageName(std::string_view name) { return RE2::FullMatch(name, *patterns().complete); }
bool otaIsPartialName(std::string_view name) { return RE2::FullMatch(name, *patterns().partial); }

bool otaAllowedBasename(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  if (base.empty() || base.find("..") != std::string::npos) return false;
  return otaIsPackageName(base) || otaIsPartialName(base);
}

platform::Result<std::string> otaSafeJoin(std::string_view dir, std::string_view name) {
  std::string base = filepathBaseSafe(name);
  if (!otaAllowedBasename(base)) return platform::fail("invalid argument");
  // Normalising keeps a trailing slash but parent_path has none, so both sides are trimmed:
  // "/srv/app/" and the parent "/srv/app" would otherwise differ and a good name would be refused.
  std::string cleanDir = trimSlash(cleanPath(std::string(dir)));
  std::string joined = cleanPath(cleanDir + "/" + base);
  if (trimSlash(fs::path(joined).parent_path().string()) != cleanDir) return platform::fail("invalid argument");
  return joined;
}

std::string parseOTAVersionFromName(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  // The order matters, as .part sits outside .zip: "-1.2.3.zip.part" after the code comes down to
  // "1.2.3". A name without the product prefix gives "".
  if (base.ends_with(".part")) base.resize(base.size() - 5);
  if (base.ends_with(".zip")) base.resize(base.size() - 4);
  std::string prefix = core::RecordedProductCode() + "-";
  if (!base.starts_with(prefix)) return "";
  return base.substr(prefix.size());
}

std::vector<int64_t> otaSemVerParts(std::string_view version) {
  std::string v = TrimSpace(version);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  if (!v.empty() && v[0] == 'V') v.erase(0, 1);
  if (v.empty()) return {0};
  // Everything from the first "-" or "+" is dropped, so "v1.10.3-beta" gives 1, 10, 3 and ranks
  // equal to "1.10.3".
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = v.find('.', start);
    std::string piece = TrimSpace(std::string_view(v).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    int64_t n = 0;
    bool overflow = false;
    // Reading stops at the first non-digit: "3rc1" counts as 3, and "x" or an empty piece as 0.
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      // Tested before multiplying, since signed overflow is undefined. With n at
      // 922337203685477580 and digit 8 the limit is 922337203685477579, so the whole part counts
      // as 0.
      if (n > (INT64_MAX - (c - '0')) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + (c - '0');
    }
    out.push_back(overflow ? 0 : n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Parts compare as numbers, and the shorter version is filled up with zeros: "1.10" is above
// "1.9", and "1.2" equals "1.2.0".
int otaSemVerCompare(std::string_view a, std::string_view b) {
  auto pa = otaSemVerParts(a), pb = otaSemVerParts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

platform::Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // An error midway fails the whole scan instead of returning a partial list.
  if (ec) return platform::fail("open " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  std::vector<otaFileEntry> out;
  for (const auto& name : names) {
    bool partial = otaIsPartialName(name);
    if (!partial && !otaIsPackageName(name)) continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    // A file that vanished since the listing is skipped, like a directory.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    otaFileEntry e;
    e.filename = name;
    e.version = parseOTAVersionFromName(name);
    e.size_bytes = static_cast<int64_t>(st.st_size);
    e.modified_at = static_cast<int64_t>(st.st_mtime);
    e.is_partial = partial;
    out.push_back(std::move(e));
  }
  // Highest version first, then finished before partial, then the more recently modified;
  // remaining ties keep the name order from the sort above.
  std::stable_sort(out.begin(), out.end(), [](const otaFileEntry& a, const otaFileEntry& b) {
    int c = otaSemVerCompare(a.version, b.version);
    if (c != 0) return c > 0;
    if (a.is_partial != b.is_partial) return !a.is_partial;
    return a.modified_at > b.modified_at;
  });
  return out;
}

// Returns whether the file passed, and its digest. The digest is empty when the file cannot be
// opened or read or hashing cannot be set up, which lets verifyAndFinalize tell this from a
// mismatch.
std::pair<bool, std::string> verifyOTAFileSHA256(const std::string& path, std::string_view expected) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {false, ""};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {false, ""};
  char buf[65536];
  while (f) {
    f.read(buf, sizeof buf);
    // The last read usually falls short and sets the fail state, yet its bytes still belong to the
    // digest.
    if (f.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(f.gcount()));
  }
  // The loop also ends at a normal end of file; only bad() points to a real read error.
  if (f.bad()) return {false, ""};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  static const char* hex = "0123456789abcdef";
  std::string digest;
  for (unsigned i = 0; i < n; ++i) {
    digest += hex[md[i] >> 4];
    digest += hex[md[i] & 15];
  }
  // Without an expected digest any readable file passes: the caller only wants the digest.
  std::string want = TrimSpace(expected);
  return {want.empty() || platform::text::EqualFold(digest, want), digest};
}

}  // namespace hub
