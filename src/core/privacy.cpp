/*
 * Builds shortened display forms of personal values and the HTML that carries the mask next to the
 * full value. PrivacyHTML trims the value, lets maskByKind pick the masker for its kind and
 * escapes the results into nested spans. The e-mail, IP and URL maskers cut a value into parts and
 * fall back to MaskText when its shape does not fit. Nearly all shortening ends in maskKeepEnds,
 * which counts characters rather than bytes, so a multi-byte letter is not cut. The functions hold
 * no state of their own.
 */
#include "core/privacy.h"

#include <vector>

#include "core/i18n.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace core {

namespace txt = platform::text;

namespace {

// Characters of s; an invalid byte is one character, U+FFFD.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = txt::DecodeRune(s, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string fromRunes(const std::vector<char32_t>& r, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) txt::AppendRune(out, r[i]);
  return out;
}

// Returns at least one part, so parts[0] and parts.back() are valid for the callers: "" gives one
// empty part and "a..b" gives "a", "", "b". The parts are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Works byte by byte; the bytes of a multi-byte UTF-8 character match none of the cases and pass
// through unchanged. Both quote characters are replaced because the result also goes into
// attributes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Keeps keepStart leading and keepEnd trailing characters around "***"; negative counts are read
// as 0. "alice" with 2 and 1 gives "al***e".
std::string maskKeepEnds(std::string_view s, long keepStart, long keepEnd) {
  auto r = runes(txt::TrimSpaceView(s));
  std::size_t n = r.size();
  if (n == 0) return "";
  std::size_t ks = keepStart < 0 ? 0 : static_cast<std::size_t>(keepStart);
  std::size_t ke = keepEnd < 0 ? 0 : static_cast<std::size_t>(keepEnd);
  // The strict comparison means at least one character is hidden. When the kept ends would cover
  // the whole value, only the first character stays: "ab" with 2 and 0 gives "a***", and a single
  // character becomes "*".
  if (ks + ke < n) return fromRunes(r, 0, ks) + "***" + fromRunes(r, n - ke, n);
  if (n == 1) return "*";
  return fromRunes(r, 0, 1) + "***";
}

std::string MaskText(std::string_view s) {
  auto t = txt::TrimSpaceView(s);
  std::size_t n = txt::RuneCount(t);
  if (n == 0) return "";
  if (n == 1) return "*";
  if (n == 2) return maskKeepEnds(t, 1, 0);
  if (n <= 4) return maskKeepEnds(t, 1, 1);
  return maskKeepEnds(t, 2, 1);
}

std::string MaskUsername(std::string_view s) { return MaskText(s); }

// Masks everything before the last dot as one piece and leaves the last label readable:
// "mail.example.com" becomes "ma***.com", and "localhost" becomes "l***".
std::string maskEmailDomain(std::string_view d) {
  auto t = txt::TrimSpaceView(d);
  if (t.empty()) return "***";
  auto parts = split(t, '.');
  if (parts.size() == 1) return maskKeepEnds(parts[0], 1, 0);
  std::string head;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) head += '.';
    head += parts[i];
  }
  return maskKeepEnds(head, 2, 0) + "." + std::string(parts.back());
}

std::string MaskEmail(std::string_view s) {
  auto t = txt::TrimSpaceView(s);
  if (t.empty()) return "";
  auto at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == t.size() - 1) return MaskText(t);
  return maskKeepEnds(t.substr(0, at), 2, 0) + "@" + maskEmailDomain(t.substr(at + 1));
}

std::string MaskIP(std::string_view s) {
  auto t = txt::TrimSpaceView(s);
  if (t.empty()) return "";
  // The colon found here means split returns at least two parts, so parts[1] exists. "2001:db8::1"
  // becomes "2001:db8:****".
  if (t.find(':') != std::string_view::npos && t.find('.') == std::string_view::npos) {
    auto parts = split(t, ':');
    return std::string(parts[0]) + ":" + std::string(parts[1]) + ":****";
  }
  auto parts = split(t, '.');
  if (parts.size() == 4) return std::string(parts[0]) + ".***.***." + std::string(parts[3]);
  return MaskText(t);
}

bool netParseIPLite(std::string_view s) {
  if (s.empty()) return false;
  auto parts = split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string maskURLHost(std::string_view h) {
  auto t = txt::TrimSpaceView(h);
  if (t.empty()) return "***";
  if (t.front() == '[' && t.back() == ']') return "[***]";
  if (netParseIPLite(t)) return MaskIP(t);
  auto parts = split(t, '.');
  if (parts.size() == 1) return maskKeepEnds(parts[0], 2, 0);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += i + 1 < parts.size() ? maskKeepEnds(parts[i], 2, 0) : std::string(parts[i]);
  }
  return out;
}

std::string MaskDisplayURL(std::string_view s) {
  auto t = txt::TrimSpaceView(s);
  if (t.empty()) return "";
  std::string scheme;
  std::string_view rest = t;
  if (auto p = t.find("://"); p != std::string_view::npos) {
    scheme = txt::ToLower(t.substr(0, p));
    rest = t.substr(p + 3);
  }
  auto slash = rest.find('/');
  std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
  bool hasPath = slash != std::string_view::npos && slash + 1 < rest.size();
  // A query or fragment can start before the first slash, as in "example.com?next=/a", so the host
  // ends at whichever comes first.
  if (auto q = rest.substr(0, end).find_first_of("?#"); q != std::string_view::npos) end = q;
  auto hostport = txt::TrimSpaceView(rest.substr(0, end));
  if (hostport.empty()) return MaskText(t);

  std::string_view host = hostport, port;
  auto rb = hostport.rfind(']');
  // A bracketed host contains colons itself, so only a colon right after "]" starts the port:
  // "[::1]:8080" splits into "[::1]" and ":8080". The port keeps its colon and is appended
  // unchanged.
  if (rb != std::string_view::npos && rb + 1 < hostport.size() && hostport[rb + 1] == ':') {
    host = hostport.substr(0, rb + 1);
    port = hostport.substr(rb + 1);
  } else if (hostport.find(':') != std::string_view::npos && rb == std::string_view::npos) {
    auto c = hostport.rfind(':');
    host = hostport.substr(0, c);
    port = hostport.substr(c);
  }
  std::string out;
  if (!scheme.empty()) out = scheme + "://";
  out += maskURLHost(host);
  out += port;
  if (hasPath || rest.find_first_of("?#") != std::string_view::npos) out += "/***";
  return out;
}

std::string maskByKind(std::string_view kind, std::string_view value) {
  if (kind == "ip") return MaskIP(value);
  if (kind == "url") return MaskDisplayURL(value);
  if (kind == "email") return MaskEmail(value);
  if (kind == "username") return MaskUsername(value);
  return MaskText(value);
}

std::string PrivacyHTML(std::string_view kind, std::string_view value) {
  auto v = txt::TrimSpaceView(value);
  if (v.empty()) return "";
  std::string k = txt::ToLower(txt::TrimSpaceView(kind));
  if (k.empty()) k = "text";
  std::string m = maskByKind(k, v);
  // Escaping follows masking, so the masker counts the characters of the value and not those of
  // entities such as "&amp;". An unknown kind is masked as text but still appears in the class
  // name, hence it is escaped as well.
  std::string ev = htmlEscape(v), em = htmlEscape(m), ek = htmlEscape(k);
  // The hint is the page's language (the Chinese pack keeps the classic wording).
  return "<span class=\"tl-privacy tl-privacy--" + ek + "\" data-privacy-kind=\"" + ek + "\" tabindex=\"0\" title=\"" +
         htmlEscape(T("privacy.reveal_hint")) + "\"><span class=\"tl-privacy__mask\">" + em +
         "</span><span class=\"tl-privacy__full\">" + ev + "</span></span>";
}

}  // namespace core
