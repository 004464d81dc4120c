/*
 * Provides the query map, the escaping functions and the path cleaning that URL handling needs. A
 * raw query is split first and unescaped afterwards, then collected in a Values map, and encode
 * turns such a map back into a query. The path and segment escapers share one routine and differ
 * only in the characters they keep, while query escaping and all unescaping are passed on to the
 * text library. cleanPath builds on cleanSlashPath and adds the leading and trailing slash rules.
 */
#include "platform/http/url.h"

#include <vector>

#include "platform/text/query.h"

namespace platform::http {

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
constexpr char kHex[] = "0123456789ABCDEF";

// The high four bits come first: 0xC3 gives "%C3". Working by bytes, a UTF-8 character of two
// bytes becomes two escapes.
void pct(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Unreserved bytes and those in keep stay, the rest is %XX.
std::string escapeKeeping(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(char(c)) != std::string_view::npos) out += char(c);
    else pct(out, c);
  }
  return out;
}
}  // namespace

std::string Values::get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

// The pointer refers into the map, so it must not be used after the key is deleted or the Values
// object is gone. A later set or add on the key changes the list it points to.
const std::vector<std::string>* Values::values(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

bool Values::has(std::string_view key) const { return m_.find(key) != m_.end(); }

// Replaces all earlier values of the key, where add appends to them.
void Values::set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }

void Values::add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// A key with several values is repeated: a = {1, 2} and b = {"x y"} give "a=1&a=2&b=x+y".
std::string Values::encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = queryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

// Adds to whatever out already holds. A bad pair is dropped whole and parsing goes on, so out is
// useful even when the result is false.
bool parseQuery(std::string_view raw, Values& out) {
  bool ok = true;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are passed over without counting as errors.
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // Only the first '=' separates: "a=b=c" gives the value "b=c", and "a" alone gives an empty
    // value. Unescaping after the split keeps an escaped "%26" or "%3D" inside its key or value.
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto dk = queryUnescape(k);
    auto dv = queryUnescape(v);
    if (!dk || !dv) {
      ok = false;
      continue;
    }
    out.add(std::move(*dk), std::move(*dv));
  }
  return ok;
}

Values parseQuery(std::string_view raw) {
  Values v;
  parseQuery(raw, v);
  return v;
}

std::string queryEscape(std::string_view s) { return platform::text::QueryEscape(s); }

std::optional<std::string> queryUnescape(std::string_view s) { return platform::text::QueryUnescape(s); }

std::string escapePath(std::string_view s) { return escapeKeeping(s, "$&+,/:;=@"); }

std::string pathEscape(std::string_view s) { return escapeKeeping(s, "$&+,:;=@"); }

std::optional<std::string> pathUnescape(std::string_view s) { return platform::text::PathUnescape(s); }

std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive so that i can stand at the end after a final slash; that last empty
  // segment is skipped and i then passes the size.
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the segment before it, unless that is itself a kept "..". With nothing to
      // remove it is dropped at the root but kept in a relative path: "/a/../../b" gives "/b",
      // "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanSlashPath(in);
  // Cleaning strips the final slash, so it is put back: "a//b/" becomes "/a/b/". The root already
  // ends in one and must not become "//".
  if (in.back() == '/' && np != "/") np += '/';
  return np;
}

// One pass over the input, so the '&' of an entity just written is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform::http
