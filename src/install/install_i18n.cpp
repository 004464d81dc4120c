/*
 * Finds, parses and caches the wizard's language packs and picks the language of a request. Codes
 * pass through InstallLangFolder and then installLangPackExists, which refuses anything but a
 * single folder name before a path is built. ResolveInstallLang yields a code, LoadInstallBundle
 * turns it into a map through loadJSONMap, and InstallTr reads one text from that map. Parsed
 * packs sit in one process-wide map guarded by a shared mutex, so edits to a pack already loaded
 * stay unseen until resetInstallBundleCache runs.
 */
#include "install/install_i18n.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "core/brand.h"
#include "core/session.h"
#include "install/install_lang.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace install {

namespace {

constexpr const char* kLanguageDir = "./language";

struct BundleCache {
  std::shared_mutex mu;
  std::map<std::string, InstallBundle, std::less<>> packs;
};

BundleCache& cache() {
  static BundleCache c;
  return c;
}

// Only a single folder name may reach a file path.
bool isFolderName(std::string_view code) {
  // A NUL is refused because c_str() would cut the path there, and the file tested would differ
  // from the name checked.
  return !code.empty() && code != "." && code != ".." && code.find('/') == std::string_view::npos &&
         code.find('\\') == std::string_view::npos && code.find('\0') == std::string_view::npos;
}

std::string packPath(const std::string& code) { return std::string(kLanguageDir) + "/" + code + "/install.json"; }

std::string trimSpace(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string jsonTypeName(const platform::json::OrderedJson& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

}  // namespace

bool installLangPackExists(std::string_view code) {
  std::string c = InstallLangFolder(code);
  if (!isFolderName(c)) return false;
  struct stat st {};
  return ::stat(packPath(c).c_str(), &st) == 0;
}

std::vector<std::string> ListInstallLanguages() {
  std::vector<std::string> out;
  DIR* d = ::opendir(kLanguageDir);
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat((std::string(kLanguageDir) + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string code = InstallLangFolder(name);
    // Folders "zh_CN" and "zh-cn" both normalise to "zh-cn", so the second is dropped as a
    // duplicate. A code is kept only if the folder of the normalised name has a pack.
    if (code.empty() || std::find(out.begin(), out.end(), code) != out.end()) continue;
    if (installLangPackExists(code)) out.push_back(code);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string ResolveInstallLang(const platform::http::Request* r) {
  auto usable = [](std::string_view v) {
    std::string c = InstallLangFolder(v);
    return !c.empty() && installLangPackExists(c) ? c : std::string();
  };
  if (r) {
    if (auto c = usable(r->query().get("lang")); !c.empty()) return c;
    if (auto ck = r->cookie(kInstallLangCookie))
      if (auto c = usable(ck->value); !c.empty()) return c;
  }
  if (auto c = usable(core::GetDefaultLocale()); !c.empty()) return c;
  auto all = ListInstallLanguages();
  if (!all.empty()) return all.front();
  // Reached when no listed folder has a pack; LoadInstallBundle then finds none either and returns
  // an error.
  return "zh-cn";
}

void SetInstallLangCookie(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view code) {
  std::string c = InstallLangFolder(code);
  // A code without a pack leaves an earlier cookie in place. The cookie is a header, so call this
  // before the response headers are written.
  if (!installLangPackExists(c)) return;
  platform::http::Cookie ck;
  ck.name = kInstallLangCookie;
  ck.value = c;
  ck.path = "/";
  ck.maxAge = 31536000;
  ck.sameSite = platform::http::SameSite::Lax;
  ck.secure = core::cookieSecure(&r);
  platform::http::setCookie(w, ck);
}

platform::Result<InstallBundle> loadJSONMap(const std::string& path) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return platform::wrap("i18n: read " + path, text.error());
  auto doc = platform::json::Parse(*text);
  if (!doc) return platform::wrap("i18n: json " + path, doc.error());
  if (!doc->is_object())
    return platform::wrap("i18n: json " + path,
                          platform::Error("json: cannot unmarshal " + jsonTypeName(*doc) +
                                          " into Go value of type map[string]string"));
  InstallBundle out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // A null is stored as "", which InstallTr later treats like a missing text and answers with
    // the fallback.
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_string())
      return platform::wrap("i18n: json " + path,
                            platform::Error("json: cannot unmarshal " + jsonTypeName(*it) +
                                            " into Go value of type string"));
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

platform::Result<InstallBundle> LoadInstallBundle(std::string_view codeArg) {
  std::string code = InstallLangFolder(codeArg);
  if (code.empty() || !installLangPackExists(code)) {
    auto all = ListInstallLanguages();
    if (all.empty()) return platform::fail("open " + std::string(kLanguageDir) + ": file does not exist");
    code = all.front();
  }
  auto& c = cache();
  {
    // The shared lock ends with this block: the file is read without a lock, and taking the unique
    // lock while still holding the shared one would deadlock. Two threads that miss together both
    // parse the file, and the later one overwrites the entry.
    std::shared_lock lk(c.mu);
    if (auto it = c.packs.find(code); it != c.packs.end()) return it->second;
  }
  auto pack = loadJSONMap(packPath(code));
  if (!pack) return pack;
  std::unique_lock lk(c.mu);
  c.packs[code] = *pack;
  return pack;
}

std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback) {
  auto pack = LoadInstallBundle(code);
  if (!pack) return std::string(fallback);
  auto it = pack->find(std::string(key));
  if (it == pack->end()) return std::string(fallback);
  std::string v = trimSpace(it->second);
  return v.empty() ? std::string(fallback) : v;
}

core::Translate installServerTexts(const platform::http::Request* r) {
  // The language is resolved once, here, and captured by value, so the returned function does not
  // need the request any more. For key "x" it tries "install.server.x" in that pack, then in the
  // English one, and at last returns "install.server.x" itself.
  return [lang = ResolveInstallLang(r)](std::string_view key) {
    std::string k = "install.server." + std::string(key);
    return InstallTr(lang, k, InstallTr("en", k, k));
  };
}

void resetInstallBundleCache() {
  std::unique_lock lk(cache().mu);
  cache().packs.clear();
}

}  // namespace install
