/*
 * Turns cookies and HTTP dates into header text and back. Cookie::toString builds one Set-Cookie
 * value and drops the bytes or attributes it cannot write, while readCookies skips a bad pair and
 * goes on with the next. Both judge value bytes with valueByte, so writing and reading follow the
 * same rule. The functions keep no state between calls.
 */
#include "platform/http/cookie.h"

#include <ctime>
#include <fmt/format.h>

#include "platform/log/log.h"

namespace platform::http {

namespace {
bool valueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }
bool pathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The size limit counts a leading dot, which is removed before the byte check, so "." alone ends
// up empty and fails.
bool validDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  for (unsigned char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == ':'))
      return false;
  return !d.empty();
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string httpDate(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so 2006 is held as 106. The names come from fixed
  // English tables, which keeps the result independent of the locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
  // IMF-fixdate only, which is what every current client sends.
  if (s.size() != 29 || s.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must be consumed. timegm then reads the fields as UTC, where mktime would apply
  // the local time zone.
  if (!end || *end) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string Cookie::toString() const {
  if (!isToken(name)) return {};
  std::string out = name + "=";
  std::string v;
  for (unsigned char c : value)
    if (valueByte(c)) v += char(c);
  if (v.size() != value.size()) platform::log::printf("net/http: invalid byte in Cookie.Value; dropping invalid bytes");
  // readCookies removes this pair of quotes again, so a value like "a b" survives the round trip.
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!path.empty()) {
    std::string p;
    for (unsigned char c : path)
      if (pathByte(c)) p += char(c);
    out += "; Path=" + p;
  }
  if (!domain.empty()) {
    // A domain that fails the check is left out without an error; ".a.example" is written as
    // "a.example".
    if (validDomain(domain)) out += "; Domain=" + (domain.front() == '.' ? domain.substr(1) : domain);
  }
  if (expires && *expires >= -11644473600LL) out += "; Expires=" + httpDate(*expires);
  if (maxAge > 0) out += fmt::format("; Max-Age={}", maxAge);
  else if (maxAge < 0) out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::Default: break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
  }
  return out;
}

std::vector<Cookie> readCookies(const Headers& h) {
  std::vector<Cookie> out;
  for (const auto& line : h.values("Cookie")) {
    std::string_view rest = trim(line);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      // rest moves past the semicolon before any continue, so a skipped part cannot stall the
      // loop.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!isToken(name)) continue;
      // The size check keeps a lone quote from counting as both the opening and the closing one;
      // it then fails valueByte.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool ok = true;
      for (unsigned char c : val)
        if (!valueByte(c)) ok = false;
      if (!ok) continue;
      out.push_back(Cookie{.name = std::string(name), .value = std::string(val)});
    }
  }
  return out;
}

}  // namespace platform::http
