// The functions page templates call.
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/brand.h"
#include "core/config.h"
#include "core/edition.h"
#include "core/i18n.h"
#include "core/privacy.h"
#include "core/render.h"
#include "platform/text/text.h"
#include "platform/view/utf8.h"

namespace core {

using platform::view::Args;
using platform::view::Func;
using platform::view::FuncMap;
using platform::view::Value;

namespace {

// Guards g_overrides, which RegisterTemplateFunc writes and templateFuncs copies from.
std::mutex g_overrideMu;
FuncMap g_overrides;

// The text of a value: text as it is, nothing as "", anything else printed.
std::string textOf(const Value& v) {
  if (v.isNull()) return "";
  return v.print();
}

// A missing argument reads as "", so asset, T and errorTypeLabel accept a call without arguments
// instead of failing.
std::string argText(const Args& a, size_t i) { return i < a.size() ? textOf(a[i]) : ""; }

// Success is a null Value that callers ignore; on failure they return this result as their own,
// which stops the call.
platform::Result<Value> wantArgs(const Args& a, size_t n, const char* name) {
  if (a.size() != n)
    return platform::fail(fmt::format("wrong number of args for {}: want {} got {}", name, n, a.size()));
  return Value();
}

// A string keeps its blanks; the other kinds are printed and trimmed.
std::string privacyString(const Value& v) {
  if (v.isNull()) return "";
  if (v.isString()) return v.str();
  return std::string(platform::text::TrimSpace(v.print()));
}

// Uses the process's time zone. "-" covers a time whose year does not fit struct tm.
std::string localMinute(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv{};
  if (!localtime_r(&tt, &tmv)) return "-";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                     tmv.tm_hour, tmv.tm_min);
}

// Defaults for the functions the monitoring engine registers at start-up.
std::string defaultInterval(int64_t sec) {
  // The largest unit that divides evenly wins: 7200 gives "2 h", 5400 gives "90 min", 90 gives "90
  // s". Zero divides evenly too, so the test for above 0 keeps it at "0 s".
  if (sec > 0 && sec % 3600 == 0) return fmt::format("{} h", sec / 3600);
  if (sec > 0 && sec % 60 == 0) return fmt::format("{} min", sec / 60);
  return fmt::format("{} s", sec);
}

}  // namespace

// Turns a template value into an integer without ever failing. Text is read like strtol in base
// 10: leading blanks, a sign, then digits up to the first other character, so " 42abc" gives 42.
// Text without digits and numbers outside int64_t give 0.
int64_t coerceUnix(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Int: return v.asInt();
    case Value::Kind::Float: {
      double d = v.asFloat();
      // Converting a double outside the int64_t range is undefined, so the limits sit just inside
      // it. NaN fails both comparisons and also ends here.
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    default: break;
  }
  std::string s = v.isString() ? v.str() : v.print();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  // 128 bits leave room for one more digit beyond the int64_t range, so the limit check sees the
  // true value and not a wrapped one.
  unsigned __int128 acc = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    acc = acc * 10 + unsigned(s[i] - '0');
    // One above INT64_MAX is let through because it is the magnitude of INT64_MIN; without a minus
    // sign it is refused after the loop.
    if (acc > (unsigned __int128)INT64_MAX + 1) return 0;
    ++i;
  }
  if (i == start) return 0;
  if (!neg && acc > (unsigned __int128)INT64_MAX) return 0;
  // The negation happens in 128 bits, since the magnitude of INT64_MIN has no positive int64_t
  // form.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(acc)) : static_cast<int64_t>(acc);
}

// A later registration under the same name replaces the earlier one. Maps that templateFuncs has
// already returned keep the function they copied.
void RegisterTemplateFunc(const std::string& name, Func f) {
  std::lock_guard lk(g_overrideMu);
  g_overrides[name] = std::move(f);
}

// Builds a fresh map on each call: the built-in functions first, then the registered ones over
// them.
FuncMap templateFuncs() {
  FuncMap m;
  m["asset"] = [](const Args& a) -> platform::Result<Value> { return Value(AssetURL(argText(a, 0))); };
  m["T"] = [](const Args& a) -> platform::Result<Value> {
    std::string key = argText(a, 0);
    // The site name comes from AppSiteName and not from the translations.
    if (key == "site_name") return Value(AppSiteName());
    return Value(T(key));
  };
  m["Tf"] = [](const Args& a) -> platform::Result<Value> {
    if (a.empty()) return platform::fail("wrong number of args for Tf: want at least 1 got 0");
    // The first argument is the key, the rest are the values to fill in; for Tpf two arguments
    // come before the values.
    return Value(TfArgs(textOf(a[0]), Args(a.begin() + 1, a.end())));
  };
  m["Tp"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 2, "Tp"); !r) return r;
    return Value(Tp(textOf(a[0]), textOf(a[1])));
  };
  m["Tpf"] = [](const Args& a) -> platform::Result<Value> {
    if (a.size() < 2) return platform::fail(fmt::format("wrong number of args for Tpf: want at least 2 got {}", a.size()));
    return Value(TpfArgs(textOf(a[0]), textOf(a[1]), Args(a.begin() + 2, a.end())));
  };
  auto jsString = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 1, "jsString"); !r) return r;
    return Value::js(platform::view::jsonString(textOf(a[0])));
  };
  m["jsString"] = jsString;
  m["jsStringLiteral"] = jsString;
  m["json"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 1, "json"); !r) return r;
    auto j = a[0].toJSON();
    // A value that cannot be written as JSON becomes null, so the script around it still has a
    // valid expression.
    return Value::js(j ? *j : "null");
  };
  m["unixTime"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 1, "unixTime"); !r) return r;
    int64_t t = coerceUnix(a[0]);
    // coerceUnix gives 0 for unreadable input, so that shows "-" just like an unset time.
    return Value(t <= 0 ? std::string("-") : localMinute(t));
  };
  m["dict"] = [](const Args& a) -> platform::Result<Value> {
    // Arguments alternate between key and value: dict "a" 1 "b" 2 makes two entries. A repeated
    // key keeps its last value.
    if (a.size() % 2 != 0) return platform::fail("dict: even args required");
    platform::view::Map out;
    for (size_t i = 0; i < a.size(); i += 2) {
      if (!a[i].isString()) return platform::fail("dict: key must be string");
      out[a[i].str()] = a[i + 1];
    }
    return Value(std::move(out));
  };
  m["add"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 2, "add"); !r) return r;
    for (const auto& v : a)
      if (!v.isInt()) return platform::fail(fmt::format("add: integer required, got {}", v.typeName()));
    return Value(a[0].asInt() + a[1].asInt());
  };
  m["asInt"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 1, "asInt"); !r) return r;
    return Value(coerceUnix(a[0]));
  };
  m["userAvatarLetter"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 1, "userAvatarLetter"); !r) return r;
    std::string s = textOf(a[0]);
    if (s.empty()) return Value("?");
    // Takes the first code point, not the first byte, so a multi-byte character is not cut. Only a
    // to z are raised to capitals; other letters stay as they are.
    auto [cp, len] = platform::view::decodeUTF8(s);
    if (cp >= 'a' && cp <= 'z') cp = cp - 'a' + 'A';
    std::string out;
    platform::view::appendUTF8(out, cp);
    return Value(out);
  };
  m["privacy"] = [](const Args& a) -> platform::Result<Value> {
    if (auto r = wantArgs(a, 2, "privacy"); !r) return r;
    return Value::html(PrivacyHTML(textOf(a[0]), privacyString(a[1])));
  };
  // The inner lambda copies the function pointer and the name pointer, because it outlives this
  // call; the names passed below are string literals, which last as long as the program.
  auto mask = [](std::string (*fn)(std::string_view), const char* name) {
    return [fn, name](const Args& a) -> platform::Result<Value> {
      if (auto r = wantArgs(a, 1, name); !r) return r;
      return Value(fn(privacyString(a[0])));
    };
  };
  m["maskEmail"] = mask(&MaskEmail, "maskEmail");
  m["maskUsername"] = mask(&MaskUsername, "maskUsername");
  m["maskText"] = mask(&MaskText, "maskText");
  m["maskURL"] = mask(&MaskDisplayURL, "maskURL");
  m["maskIP"] = mask(&MaskIP, "maskIP");
  m["formatInterval"] = [](const Args& a) -> platform::Result<Value> {
    return Value(defaultInterval(a.empty() ? 0 : coerceUnix(a[0])));
  };
  m["stateLabel"] = [](const Args& a) -> platform::Result<Value> {
    int64_t s = a.empty() ? 0 : coerceUnix(a[0]);
    return Value(s == 1 ? "up" : s == 2 ? "down" : "unknown");
  };
  m["stateBadge"] = [](const Args& a) -> platform::Result<Value> {
    int64_t s = a.empty() ? 0 : coerceUnix(a[0]);
    return Value(s == 1 ? "success" : s == 2 ? "danger" : "secondary");
  };
  m["errorTypeLabel"] = [](const Args& a) -> platform::Result<Value> {
    std::string t = argText(a, 0);
    return Value(t.empty() ? std::string("-") : t);
  };
  m["monitorRef"] = [](const Args&) -> platform::Result<Value> { return Value(""); };
  // The edition flags are evaluated while the map is built, and each function then returns that
  // fixed answer.
  auto flag = [](bool b) { return [b](const Args&) -> platform::Result<Value> { return Value(b); }; };
  m["editionHasReports"] = flag(EditionHasReports());
  m["editionHasBatchOps"] = flag(EditionHasBatchOps());
  m["editionHasDingTalk"] = flag(EditionHasDingTalk());
  m["editionHasProbeAgent"] = flag(EditionHasProbeAgent());
  m["editionIsPro"] = flag(EditionIsPro());
  m["editionName"] = [](const Args&) -> platform::Result<Value> { return Value(kEditionName); };
  m["imGuideURL"] = [](const Args&) -> platform::Result<Value> { return Value(IMConfigGuideURL()); };
  m["imGuideLabel"] = [](const Args&) -> platform::Result<Value> { return Value(IMConfigGuideLabel()); };
  // Comes last so that a registered function wins over a built-in of the same name.
  std::lock_guard lk(g_overrideMu);
  for (const auto& [k, f] : g_overrides) m[k] = f;
  return m;
}

}  // namespace core
