#pragma once
// Localisation: language packs read from language/<code>/**/*.json, locale codes,
// the locale of each request, translation (T, TL, Tf, Tp, Tpf), the language
// switcher, flag icons and the "/language/" route.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "platform/view/value.h"

namespace core {

// ---- packs and codes
void SetLanguageBaseDir(const std::string& root);  // root/"language" when root is not blank
std::string localeDir();
platform::Result<void> InitLocales();
platform::Result<void> ReloadLocales();
std::vector<std::string> SupportedLocales();
std::string NormalizeLocale(std::string_view code);
std::string HTMLLangAttr(std::string_view code);
bool LocaleAvailable(std::string_view code);
std::string SiteDefaultLocale();
bool IsLanguageSwitchAllowed();
std::string FallbackLocale();

// ---- translation (never fails: a missing text gives the key)
std::string TL(std::string_view locale, std::string_view key);
std::string T(std::string_view key);
std::string Tp(std::string_view file, std::string_view key);
// Go-style formatting of the pack text; pack texts are format strings from disk, so
// only the Go formatter (with its %!d(MISSING) markers) ever sees them.
std::string TfArgs(std::string_view key, const std::vector<platform::view::Value>& args);
std::string TpfArgs(std::string_view file, std::string_view key, const std::vector<platform::view::Value>& args);
template <typename... A>
std::string Tf(std::string_view key, A&&... args) {
  return TfArgs(key, std::vector<platform::view::Value>{platform::view::Value(std::forward<A>(args))...});
}
template <typename... A>
std::string Tpf(std::string_view file, std::string_view key, A&&... args) {
  return TpfArgs(file, key, std::vector<platform::view::Value>{platform::view::Value(std::forward<A>(args))...});
}

// ---- the request's locale
inline constexpr const char* kLocaleCookie = "wq_locale";
std::string QueryLocaleFromRequest(const platform::http::Request* r);
std::string ResolveLocale(const platform::http::Request* r);
// wq_locale for a year; Secure when the request came over https, as the session cookies.
void SetLocaleCookie(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view code);
// Stores the locale with the request (the request plays the part of a context).
void ContextWithLocale(platform::http::Request& r, std::string_view code);
std::string LocaleFromContext(const platform::http::Request* r);
// Binds the request to the calling thread while a handler serves it.
void BindRequest(const platform::http::Request* r);
void UnbindRequest();
const platform::http::Request* CurrentRequest();
std::string CurrentLocale();

// Binds for the lifetime of the guard.
class RequestBinding {
 public:
  explicit RequestBinding(const platform::http::Request* r) : prev_(CurrentRequest()) { BindRequest(r); }
  ~RequestBinding() { BindRequest(prev_); }
  RequestBinding(const RequestBinding&) = delete;
  RequestBinding& operator=(const RequestBinding&) = delete;

 private:
  const platform::http::Request* prev_;
};

// ---- page helpers
struct LocaleOption {
  std::string Code;
  std::string LabelKey;
  std::string FlagURL;
};
struct LangSwitcherOption {
  std::string Folder;
  std::string Label;
  std::string FlagIconURL;
  std::string URL;
  bool Active = false;
};
struct LanguagePackInfo {
  std::string Code;
  std::string NativeName;
  std::string FlagIconURL;
  bool Active = false;
};
struct LangSwitcher {
  std::vector<LangSwitcherOption> options;
  bool show = false;
  std::string cookieName;
  std::string current;
  std::string currentLabel;
  std::string currentFlag;
};

std::vector<LocaleOption> AvailableLocaleOptions();
LangSwitcher BuildLangSwitcher(const platform::http::Request* r, std::string_view locale);
std::string buildLangSwitchURL(const platform::http::Request* r, std::string_view code);
std::string LanguagePackNativeName(std::string_view code);
std::string LangPackFlagIconURL(std::string_view code);
bool LanguagePackExists(std::string_view code);
std::vector<LanguagePackInfo> ListLanguagePackInfos(std::string_view active);

// GET/HEAD /language/<code>/<name>.svg
void ServeLanguagePackAsset(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace core
