/*
 * Parses multipart bodies held in memory and the media type lines that describe them.
 * parseMultipartForm takes the boundary from Content-Type and lets parseMultipart cut the body at
 * its delimiter lines; each part's Content-Disposition, read by the same parseMediaType, decides
 * between value and file. The result is stored in the request, which makes repeated calls cheap,
 * and formFile triggers the parsing when needed. A malformed structure fails the whole body, while
 * a part without a usable name is only skipped.
 */
#include "platform/http/multipart.h"

#include "platform/text/text.h"

namespace platform::http {

namespace {

using platform::text::ToLowerASCII;

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes the longest run of token bytes off the front of s. The result is empty, and s unchanged,
// when the first byte is not one.
std::string_view token(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenByte((unsigned char)s[i])) ++i;
  auto t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

constexpr std::size_t kMaxParts = 1000;

// What may follow a boundary for it to be a delimiter: "--", or blanks and a line end.
bool isDelimiterEnd(std::string_view rest) {
  if (rest.starts_with("--")) return true;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.starts_with("\r\n") || rest.starts_with("\n");
}

}  // namespace

// On false, mediaType and params may already be partly filled, so callers must not use them.
bool parseMediaType(std::string_view v, std::string& mediaType, std::map<std::string, std::string>& params) {
  auto semi = v.find(';');
  std::string_view mt = v.substr(0, semi);
  while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.remove_suffix(1);
  skipSpace(mt);
  if (mt.empty()) return false;
  mediaType = ToLowerASCII(mt);
  params.clear();
  if (semi == std::string_view::npos) return true;
  std::string_view rest = v.substr(semi);
  std::map<std::string, std::string> extended;  // name* = charset''percent-encoded
  while (true) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string key = ToLowerASCII(token(rest));
    if (key.empty() || rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        // A backslash takes the next byte literally, so an escaped quote does not end the value.
        if (c == '\\' && !rest.empty()) {
          value += rest.front();
          rest.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
    } else {
      value = std::string(token(rest));
      if (value.empty()) return false;
    }
    // Starred names never enter params, so "filename" and "filename*" may stand side by side.
    if (params.count(key)) return false;  // duplicate parameter
    // For example, filename*=UTF-8''a%20b is kept as "a b" under "filename". Another charset or a
    // value that cannot be unescaped is dropped without failing the line.
    if (key.ends_with("*")) {
      auto q1 = value.find('\'');
      auto q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 != std::string::npos && equalFold(value.substr(0, q1), "utf-8")) {
        if (auto d = pathUnescape(value.substr(q2 + 1))) extended[key.substr(0, key.size() - 1)] = *d;
      }
      continue;
    }
    params[key] = value;
  }
  // Merged last, so the extended form wins over the plain one whichever came first.
  for (auto& [k, v2] : extended) params[k] = v2;
  return true;
}

Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return platform::fail("no multipart boundary param in Content-Type");
  MultipartForm form;
  std::string dash = "--" + std::string(boundary);
  // The first delimiter may start the body or follow a preamble line.
  std::size_t pos = 0;
  if (body.substr(0, dash.size()) != dash || !isDelimiterEnd(body.substr(dash.size()))) {
    std::size_t search = 0;
    while (true) {
      // The line feed in the search text ties the match to the start of a line. pos is then set
      // one further, on the first dash, where the loop below expects it.
      auto at = body.find("\n" + dash, search);
      if (at == std::string_view::npos) return platform::fail("multipart: NextPart: EOF");
      if (isDelimiterEnd(body.substr(at + 1 + dash.size()))) {
        pos = at + 1;
        break;
      }
      search = at + 1;
    }
  }
  std::size_t parts = 0;
  while (true) {
    // Each round starts with pos on the first dash of a delimiter.
    pos += dash.size();
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Rest of the delimiter line (transport padding allowed).
    auto eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return platform::fail("multipart: NextPart: EOF");
    pos = eol + 1;
    // Skipped parts count too, so the limit bounds the work and not just the stored fields.
    if (++parts > kMaxParts) return platform::fail("multipart: message too large");

    Headers ph;
    while (true) {
      auto le = body.find('\n', pos);
      if (le == std::string_view::npos) return platform::fail("multipart: NextPart: EOF");
      std::string_view line = body.substr(pos, le - pos);
      pos = le + 1;
      // Lines may end in CRLF or a bare LF; an empty one closes the part's header.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return platform::fail("malformed MIME header line: " + std::string(line));
      std::string_view v = line.substr(colon + 1);
      skipSpace(v);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      ph.add(line.substr(0, colon), v);
    }
    // Content runs to the next delimiter line.
    std::size_t end = std::string_view::npos;
    std::size_t search = pos;
    while (true) {
      auto at = body.find(dash, search);
      if (at == std::string_view::npos) return platform::fail("multipart: NextPart: EOF");
      // Boundary text inside the content is passed over unless it starts a line and ends like a
      // delimiter. The search starts at pos, so the line feed that closed the header can serve an
      // empty part.
      if (at >= 1 && body[at - 1] == '\n' && isDelimiterEnd(body.substr(at + dash.size()))) {
        end = at;
        break;
      }
      search = at + 1;
    }
    std::size_t contentEnd = end - 1;  // drop the "\n" (and "\r") before the delimiter
    if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
    // In an empty part the delimiter may sit right at pos, which puts contentEnd one before it.
    // The test then gives length 0 instead of letting the unsigned subtraction wrap.
    std::string_view content = body.substr(pos, contentEnd >= pos ? contentEnd - pos : 0);
    // Set before the continue statements below, so a skipped part still moves on to the next
    // delimiter.
    pos = end;

    std::string disp;
    std::map<std::string, std::string> params;
    // A missing Content-Disposition reads as "", which parseMediaType rejects, so that part is
    // skipped as well.
    if (!parseMediaType(ph.get("Content-Disposition"), disp, params) || disp != "form-data") continue;
    std::string name = params["name"];
    if (name.empty()) continue;
    auto fn = params.find("filename");
    if (fn == params.end()) {
      form.value.add(name, std::string(content));
      continue;
    }
    std::string base = fn->second;
    // Only the last path element is kept: "dir/a.txt" becomes "a.txt". If nothing is left, the
    // part is stored as a plain value.
    if (auto slash = base.find_last_of('/'); slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." ) {
      form.value.add(name, std::string(content));
      continue;
    }
    form.file[name].push_back(FileHeader{base, ph, std::string(content)});
  }
}

Result<void> parseMultipartForm(Request& r) {
  if (r.multipartForm) return {};
  (void)r.parseForm();  // which may have read the multipart body already
  if (r.multipartForm) return {};
  std::string mt;
  std::map<std::string, std::string> params;
  bool post = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (!post || !parseMediaType(r.header.get("Content-Type"), mt, params) ||
      (mt != "multipart/form-data" && mt != "multipart/mixed"))
    return platform::fail("request Content-Type isn't multipart/form-data");
  // A missing boundary becomes "" here, and parseMultipart reports it as an error.
  auto parsed = parseMultipart(r.body, params["boundary"]);
  if (!parsed) return std::unexpected(parsed.error());
  r.multipartForm = std::make_shared<MultipartForm>(std::move(*parsed));
  r.addMultipartValues(r.multipartForm->value);
  return {};
}

// The pointer leads into r.multipartForm and is valid only while that form lives unchanged. With
// several files under one key, the first is returned; a failed parse gives nullptr, just like an
// absent key.
const FileHeader* formFile(Request& r, std::string_view key) {
  if (!r.multipartForm) (void)parseMultipartForm(r);
  if (!r.multipartForm) return nullptr;
  auto it = r.multipartForm->file.find(key);
  if (it == r.multipartForm->file.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace platform::http
