/*
 * Loads the language packs into memory, picks the locale of a request and looks texts up in it.
 * InitLocales() reads the packs below the base folder into a fresh Catalogs and swaps it in under
 * g_mu, while readers keep the snapshot they took. SetLanguageBaseDir() has to run before that,
 * and a request has to be bound to the thread before T() can follow its locale. A lookup goes from
 * the locale to the fallback locale and ends with the key itself. Within a check scope, folders()
 * lets disk checks on one thread share a folder view.
 */
#include "core/i18n.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n_folders.h"
#include "core/session.h"
#include "platform/fs/check_scope.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "platform/view/gofmt.h"

namespace core {

namespace stdfs = std::filesystem;
using platform::text::TrimSpace;

namespace {

using Catalog = std::map<std::string, std::string, std::less<>>;

// locales holds one merged catalog per locale; pages holds the same texts by locale and then by
// file name, for Tp().
struct Catalogs {
  std::map<std::string, Catalog, std::less<>> locales;
  std::map<std::string, std::map<std::string, Catalog, std::less<>>, std::less<>> pages;
};

std::string g_baseDir = "language";  // set once at start, before requests

std::shared_mutex g_mu;
// The pointed-to Catalogs is not changed once published; a load replaces the pointer. It starts
// out empty, so lookups before the first load return their keys.
std::shared_ptr<const Catalogs> g_catalogs = std::make_shared<Catalogs>();
std::string g_fallback = "en";  // changed once, by the first load
bool g_fallbackSet = false;

// A borrowed pointer: UnbindRequest() must run on the same thread before the request is destroyed.
thread_local const platform::http::Request* t_bound = nullptr;
// The language folder as first seen in the open check scope: one check of the disk per page.
thread_local std::shared_ptr<const LanguageFolderView> t_folders;
thread_local std::uint64_t t_foldersEpoch = 0;

const char* kLocaleKey = "core.locale";

// Copying the shared_ptr keeps the old catalogs alive for this reader even if a reload swaps them
// a moment later; the lock covers just the copy.
std::shared_ptr<const Catalogs> snapshot() {
  std::shared_lock lk(g_mu);
  return g_catalogs;
}

std::string lowerTrim(std::string_view s) { return platform::text::ToLower(TrimSpace(s)); }

bool hasJSONExt(const stdfs::path& p) { return platform::text::ToLowerASCII(p.extension().string()) == ".json"; }

std::shared_ptr<const LanguageFolderView> folders() {
  std::uint64_t epoch = platform::fs::CheckEpoch();
  // Reuse needs the same non-zero epoch and the same base folder. With epoch 0 nothing is kept, so
  // each call asks languageFolderView() anew.
  if (epoch != 0 && epoch == t_foldersEpoch && t_folders && t_folders->base == g_baseDir) return t_folders;
  auto v = languageFolderView(g_baseDir);
  t_folders = epoch != 0 ? v : nullptr;
  t_foldersEpoch = epoch;
  return v;
}

// Keeps a code to one folder directly below the base: "..", "a/b" and "a\b" are refused.
bool plainFolderName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos;
}

bool localeDirHasJSON(const LanguageFolderView& v, std::string_view code) {
  // Only a complete view can prove that a folder is absent; with a partial one the disk is asked.
  if (v.complete && plainFolderName(code)) return v.hasJSON(code);
  return folderHoldsJSON((stdfs::path(g_baseDir) / std::string(code)).string());
}

bool localeDirHasJSON(std::string_view code) {
  if (!plainFolderName(code)) return folderHoldsJSON((stdfs::path(g_baseDir) / std::string(code)).string());
  return localeDirHasJSON(*folders(), code);
}

// Entries are written to out as they are read, so a failure can leave it half filled.
// loadLocaleDir therefore passes a fresh catalog for each file.
platform::Result<void> parseCatalog(const std::string& text, const std::string& rel, Catalog& out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return platform::fail(fmt::format("i18n: json {}: {}", rel, e.what()));
  }
  if (!j.is_object()) return platform::fail(fmt::format("i18n: json {}: not an object of strings", rel));
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string())
      return platform::fail(fmt::format("i18n: json {}: value of {:?} is not a string", rel, it.key()));
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

platform::Result<void> loadLocaleDir(const std::string& code, Catalog& flat,
                                     std::map<std::string, Catalog, std::less<>>& pages) {
  stdfs::path dir = stdfs::path(g_baseDir) / code;
  std::vector<std::string> rels;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return platform::fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  // On an error increment() turns the iterator into the end one, so the loop may stop without
  // reaching a break; the check of ec after it catches both ways out.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() == stdfs::file_type::directory || !hasJSONExt(it->path())) continue;
    rels.push_back(stdfs::relative(it->path(), dir).generic_string());
  }
  if (ec) return platform::fail(fmt::format("walk {}: {}", dir.string(), ec.message()));
  if (rels.empty()) return platform::fail(fmt::format("no json in {}", dir.string()));
  // Sorting makes the merge independent of the order in which the disk lists files. common.json is
  // then moved to the front, so any other file overrides its keys: with admin.json and common.json
  // both defining a key, admin.json wins.
  std::sort(rels.begin(), rels.end());
  auto common = std::find(rels.begin(), rels.end(), "common.json");
  if (common != rels.end()) std::rotate(rels.begin(), common, common + 1);
  for (const auto& rel : rels) {
    auto text = platform::fs::ReadFile((dir / rel).string());
    if (!text) return std::unexpected(text.error());
    Catalog one;
    if (auto r = parseCatalog(*text, rel, one); !r) return r;
    // The extension is cut by its own length. "admin/list.json" is filed as "admin/list" and, with
    // the slash replaced, as "admin_list", so Tp() finds it by either name.
    std::string name = rel.substr(0, rel.size() - stdfs::path(rel).extension().string().size());
    name = TrimSpace(name);
    if (!name.empty()) {
      pages[name] = one;
      if (name.find('/') != std::string::npos) {
        std::string alt = name;
        std::replace(alt.begin(), alt.end(), '/', '_');
        pages[alt] = one;
      }
    }
    for (auto& [k, v] : one) flat[k] = v;
  }
  return {};
}

std::string fallback() {
  std::shared_lock lk(g_mu);
  return g_fallback;
}

// Null when neither locale is loaded; lookup() accepts that and returns "".
const Catalog* catalogFor(const Catalogs& c, std::string_view code, std::string_view fb) {
  auto it = c.locales.find(code);
  if (it != c.locales.end()) return &it->second;
  it = c.locales.find(fb);
  return it != c.locales.end() ? &it->second : nullptr;
}

// A missing key and an empty text both give "", so callers treat an empty translation as not
// translated.
std::string lookup(const Catalog* c, std::string_view key) {
  if (!c) return "";
  auto it = c->find(key);
  return it == c->end() ? "" : it->second;
}

std::string soleAvailableLocale() {
  auto c = snapshot();
  if (c->locales.size() == 1) return c->locales.begin()->first;
  return "";
}

// "admin.json" becomes "admin", matching the names stored by loadLocaleDir. A bare ".json" becomes
// "", which sends Tp() straight to T().
std::string normalizeLangFile(std::string_view file) {
  std::string f = TrimSpace(file);
  if (f.size() >= 5 && f.compare(f.size() - 5, 5, ".json") == 0) f.resize(f.size() - 5);
  return f;
}

}  // namespace

// ---- packs and codes

void SetLanguageBaseDir(const std::string& root) {
  std::string joined = (stdfs::path(root) / "language").string();
  // A blank root keeps the default "language" folder, relative to the working directory.
  if (!TrimSpace(root).empty() && !TrimSpace(joined).empty()) g_baseDir = joined;
  // The shared folder view may describe the former base, so it is dropped.
  resetLanguageFolderView();
}

std::string localeDir() { return g_baseDir; }

std::string FallbackLocale() { return fallback(); }

std::vector<std::string> SupportedLocales() {
  auto v = folders();
  // The list is not left empty: an unopened base folder gives "zh-cn", and one without usable
  // packs gives the fallback locale.
  if (!v->opened) return {"zh-cn"};
  std::vector<std::string> codes;
  for (const auto& name : v->folderCodes) {
    if (name.empty() || std::find(codes.begin(), codes.end(), name) != codes.end()) continue;
    if (!localeDirHasJSON(*v, name)) continue;
    codes.push_back(name);
  }
  std::sort(codes.begin(), codes.end());
  if (codes.empty()) return {fallback()};
  return codes;
}

platform::Result<void> InitLocales() {
  {
    std::unique_lock lk(g_mu);
    if (!g_fallbackSet) {
      // Set before the lock is released, so the fallback is worked out by one caller. The lock is
      // open meanwhile because NormalizeLocale() may read the disk and would hold up readers.
      g_fallbackSet = true;
      lk.unlock();
      std::string d = NormalizeLocale(GetDefaultLocale());
      lk.lock();
      if (!d.empty()) g_fallback = d;
    }
  }
  std::string fb = fallback();
  auto next = std::make_shared<Catalogs>();
  for (const auto& code : SupportedLocales()) {
    Catalog flat;
    std::map<std::string, Catalog, std::less<>> pages;
    auto r = loadLocaleDir(code, flat, pages);
    if (!r) {
      // Without the fallback pack lookups have nothing to land on, so its failure ends the load
      // and the catalogs already in use stay.
      if (code == fb) return r;
      continue;  // another pack that fails is left out
    }
    next->locales[code] = std::move(flat);
    next->pages[code] = std::move(pages);
  }
  if (!next->locales.count(fb)) return platform::fail(fmt::format("i18n: fallback locale {:?} not loaded", fb));
  // The files were read without the lock; it is taken just for the swap.
  std::unique_lock lk(g_mu);
  g_catalogs = std::move(next);
  return {};
}

platform::Result<void> ReloadLocales() { return InitLocales(); }

// Known aliases map without a look at the disk: " ZH-Hans " gives "zh-cn" and "en-US" gives "en",
// even if no such pack is installed. Another code such as "de" passes only if its folder holds
// JSON; otherwise the result is "".
std::string NormalizeLocale(std::string_view code) {
  std::string c = lowerTrim(code);
  if (c == "cn" || c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-cn";
  if (c == "en" || c == "en-gb" || c == "en-us") return "en";
  if (plainFolderName(c) && localeDirHasJSON(c)) return c;
  return "";
}

std::string HTMLLangAttr(std::string_view code) {
  std::string c = NormalizeLocale(code);
  // A code without a pack still gets an attribute, built from the given text.
  if (c.empty()) c = lowerTrim(code);
  if (c.empty() || c == "en" || c == "en-gb" || c == "en-us") return "en";
  if (c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-CN";
  auto dash = c.find('-');
  // Just a single dash is treated as language and region: "pt-br" becomes "pt-BR", while
  // "zh-hant-tw" stays in lower case.
  if (dash != std::string::npos && c.find('-', dash + 1) == std::string::npos)
    return c.substr(0, dash) + "-" + platform::text::ToUpper(c.substr(dash + 1));
  return c;
}

// Asks the loaded catalogs, not the disk; a pack added since the last load is not available yet.
// The code must already be normalized.
bool LocaleAvailable(std::string_view code) {
  auto c = snapshot();
  return c->locales.find(code) != c->locales.end();
}

bool IsLanguageSwitchAllowed() { return LanguageSwitchEnabled(); }

std::string SiteDefaultLocale() {
  std::string d = LanguageDefault();
  if (!d.empty()) {
    std::string n = NormalizeLocale(d);
    // A pack that is on disk but not loaded is accepted here; ResolveLocale() checks again that it
    // is loaded.
    if (!n.empty() && (LocaleAvailable(n) || localeDirHasJSON(n))) return n;
  }
  std::string b = NormalizeLocale(GetDefaultLocale());
  if (!b.empty()) return b;
  return fallback();
}

// ---- translation

std::string TL(std::string_view locale, std::string_view key) {
  std::string loc = NormalizeLocale(locale);
  // An unknown locale is replaced by the current one before the fallback is tried.
  if (loc.empty()) loc = CurrentLocale();
  std::string fb = fallback();
  auto c = snapshot();
  std::string v = lookup(catalogFor(*c, loc, fb), key);
  if (!v.empty()) return v;
  // The fallback catalog has just been searched, so the key is the last answer.
  if (loc == fb) return std::string(key);
  auto it = c->locales.find(fb);
  v = it == c->locales.end() ? "" : lookup(&it->second, key);
  return v.empty() ? std::string(key) : v;
}

std::string T(std::string_view key) { return TL(CurrentLocale(), key); }

// Tries the file in the current locale, then the same file in the fallback locale, then the merged
// texts through T(). The fallback's page text thus comes before a text that the current locale has
// under the same key in another file.
std::string Tp(std::string_view file, std::string_view key) {
  std::string name = normalizeLangFile(file);
  if (!name.empty()) {
    std::string cur = CurrentLocale();
    std::string fb = fallback();
    auto c = snapshot();
    auto find = [&](const std::string& loc) -> std::string {
      auto l = c->pages.find(loc);
      if (l == c->pages.end()) return "";
      auto p = l->second.find(name);
      if (p == l->second.end()) return "";
      return lookup(&p->second, key);
    };
    std::string v = find(cur);
    if (!v.empty()) return v;
    if (cur != fb) {
      v = find(fb);
      if (!v.empty()) return v;
    }
  }
  return T(key);
}

std::string TfArgs(std::string_view key, const std::vector<platform::view::Value>& args) {
  // The translated text is the format string, so its placeholders must fit args in every pack.
  return platform::view::goSprintf(T(key), args);
}

std::string TpfArgs(std::string_view file, std::string_view key, const std::vector<platform::view::Value>& args) {
  return platform::view::goSprintf(Tp(file, key), args);
}

// ---- the request's locale

std::string QueryLocaleFromRequest(const platform::http::Request* r) {
  if (!r) return "";
  const auto& q = r->query();
  // A wq_locale that does not normalize is passed over and lang gets its turn.
  std::string n = NormalizeLocale(q.get("wq_locale"));
  if (!n.empty()) return n;
  return NormalizeLocale(q.get("lang"));
}

std::string ResolveLocale(const platform::http::Request* r) {
  // With one pack loaded there is nothing to choose, so address, cookie and settings are not read.
  if (std::string sole = soleAvailableLocale(); !sole.empty()) return sole;
  if (IsLanguageSwitchAllowed() && r) {
    std::string q = QueryLocaleFromRequest(r);
    // Normalizing is not enough, since "en" passes it without being installed; the pack must also
    // be loaded.
    if (!q.empty() && LocaleAvailable(q)) return q;
    if (auto ck = r->cookie(kLocaleCookie)) {
      std::string c = NormalizeLocale(ck->value);
      if (!c.empty() && LocaleAvailable(c)) return c;
    }
  }
  std::string d = SiteDefaultLocale();
  if (LocaleAvailable(d)) return d;
  return fallback();
}

void SetLocaleCookie(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view code) {
  std::string v = NormalizeLocale(code);
  // An unknown code is stored as the fallback, so the cookie does not carry raw input.
  if (v.empty()) v = fallback();
  platform::http::Cookie c;
  c.name = kLocaleCookie;
  c.value = v;
  c.path = "/";
  c.maxAge = 31536000;
  c.secure = cookieSecure(&r);
  c.sameSite = platform::http::SameSite::Lax;
  platform::http::setCookie(w, c);
}

void ContextWithLocale(platform::http::Request& r, std::string_view code) {
  // Stored as given; LocaleFromContext() normalizes it on reading.
  r.setValue(kLocaleKey, std::string(code));
}

std::string LocaleFromContext(const platform::http::Request* r) {
  if (!r) return fallback();
  if (const auto* v = r->value<std::string>(kLocaleKey)) {
    std::string n = NormalizeLocale(*v);
    if (!n.empty()) return n;
  }
  return fallback();
}

void BindRequest(const platform::http::Request* r) { t_bound = r; }
void UnbindRequest() { t_bound = nullptr; }
const platform::http::Request* CurrentRequest() { return t_bound; }

std::string CurrentLocale() {
  // A bound request without a stored locale gets the fallback, not the site default, so
  // ContextWithLocale() should come before translated output.
  if (t_bound) return LocaleFromContext(t_bound);
  std::string d = SiteDefaultLocale();
  return d.empty() ? fallback() : d;
}

// ---- page helpers

std::vector<LocaleOption> AvailableLocaleOptions() {
  // Holds a check scope open so that the calls below share one view of the language folder.
  platform::fs::CheckScope once;
  std::vector<LocaleOption> out;
  for (const auto& code : SupportedLocales()) {
    if (!LocaleAvailable(code)) continue;
    // Turns "zh-cn" into the translation key "lang_zh_cn".
    std::string key = "lang_" + code;
    std::replace(key.begin(), key.end(), '-', '_');
    out.push_back(LocaleOption{code, key, LangPackFlagIconURL(code)});
  }
  return out;
}

std::string buildLangSwitchURL(const platform::http::Request* r, std::string_view code) {
  std::string c = NormalizeLocale(code);
  if (c.empty()) c = SiteDefaultLocale();
  if (!r) return "/?wq_locale=" + c;
  // These fields and both locale fields are left out of the new address; the others stay, repeated
  // values included. "/user" with page=2, ok=1 and lang=en keeps page=2 and gains wq_locale.
  static const char* transient[] = {"ok", "err", "n", "skip", "id", "login", "flash",
                                    "compliance_ok", "msg", "oauth_link", "oauth_err"};
  platform::http::Values q;
  for (const auto& [k, vals] : r->query().all()) {
    bool drop = k == "wq_locale" || k == "lang";
    for (const char* t : transient)
      if (k == t) drop = true;
    if (drop) continue;
    for (const auto& v : vals) q.add(k, v);
  }
  q.set("wq_locale", c);
  return r->path + "?" + q.encode();
}

LangSwitcher BuildLangSwitcher(const platform::http::Request* r, std::string_view locale) {
  platform::fs::CheckScope once;
  LangSwitcher s;
  auto codes = SupportedLocales();
  if (!IsLanguageSwitchAllowed() || codes.size() < 2) return s;
  std::string cur = NormalizeLocale(locale);
  if (cur.empty()) cur = SiteDefaultLocale();
  for (const auto& raw : codes) {
    std::string code = NormalizeLocale(raw);
    if (code.empty()) continue;
    s.options.push_back(LangSwitcherOption{code, LanguagePackNativeName(code), LangPackFlagIconURL(code),
                                           buildLangSwitchURL(r, code), code == cur});
  }
  s.cookieName = kLocaleCookie;
  s.current = cur;
  // Counted again because codes that did not normalize were skipped above. A switcher with one
  // choice is emptied and returned before show is set.
  if (s.options.size() < 2) {
    s.options.clear();
    return s;
  }
  s.show = true;
  s.currentLabel = LanguagePackNativeName(cur);
  s.currentFlag = LangPackFlagIconURL(cur);
  return s;
}

std::string LanguagePackNativeName(std::string_view code) {
  std::string c = NormalizeLocale(code);
  if (c.empty()) return "";
  std::string v = TrimSpace(TL(c, "lang.pack.label"));
  // TL() returns the key when no text is found, so that result means no label and the built-in
  // names follow.
  if (!v.empty() && v != "lang.pack.label") return v;
  if (c == "en") return "English";
  if (c == "zh-cn") return "简体中文";
  return c;
}

std::string LangPackFlagIconURL(std::string_view code) {
  std::string c = NormalizeLocale(code);
  if (c.empty()) c = lowerTrim(code);
  if (c.empty()) return "";
  if (plainFolderName(c)) {
    auto v = folders();
    if (v->complete) {
      auto it = v->entries.find(c);
      // A complete view without this folder settles the matter, and no disk access is needed.
      if (it == v->entries.end()) return "";
      // A cached address may be empty, which is why the flag is tested and not the text.
      if (it->second.flagCached) return it->second.flagURL;
    }
  }
  return flagIconURLOnDisk(g_baseDir, c);
}

bool LanguagePackExists(std::string_view code) {
  std::string n = NormalizeLocale(code);
  // Looks at the folder, so it can be true for a pack that failed to load.
  return !n.empty() && localeDirHasJSON(n);
}

std::vector<LanguagePackInfo> ListLanguagePackInfos(std::string_view active) {
  platform::fs::CheckScope once;
  std::string a = NormalizeLocale(active);
  if (a.empty()) a = SiteDefaultLocale();
  std::vector<LanguagePackInfo> out;
  // Unlike AvailableLocaleOptions(), this also lists packs that are on disk but not loaded.
  for (const auto& code : SupportedLocales())
    out.push_back(LanguagePackInfo{code, LanguagePackNativeName(code), LangPackFlagIconURL(code),
                                   NormalizeLocale(code) == a});
  return out;
}

}  // namespace core
