/*
 * Guesses a content type in two separate ways, from the leading bytes of a body or from a file
 * extension. The body path tries HTML tags first, then the masked signatures, the exact prefixes
 * and the MP4 box, and asks last whether the bytes could be text. That order matters because
 * several signatures, such as "%PDF-", are made of plain text bytes themselves. The extension path
 * is a lookup in a fixed table. Neither path keeps state between calls beyond its constant tables.
 */
#include "platform/http/sniff.h"

#include <array>
#include <cstdint>

namespace platform::http {

namespace {

bool ws(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool tagTerminating(unsigned char b) { return b == ' ' || b == '>'; }

// "<!DOCTYPE HTML" style signature: case-insensitive, after leading white space,
// followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  // After the white space one more byte than the signature must remain, since the terminator is
  // part of the match: a body that is just "<html" does not count as HTML.
  std::size_t i = 0;
  while (i < data.size() && ws((unsigned char)data[i])) ++i;
  if (data.size() - i < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char b = data[i + k];
    unsigned char s = sig[k];
    // Clearing bit 0x20 makes a lower-case letter upper case, so 'h' (0x68) becomes 'H' (0x48).
    // This is done only where the signature has a letter; '<', '!' and digits must match as they
    // are.
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<B" fails on "<BODY>" because 'O'
  // follows. The order of the tag list therefore does not matter.
  return tagTerminating((unsigned char)data[i + sig.size()]);
}

// A signature with a mask of the same length. maskedMatch indexes mask by positions of pat, so a
// shorter mask would be read past its end.
struct Masked {
  std::string_view mask, pat;
  bool skipWS;
  const char* ct;
};

bool maskedMatch(std::string_view data, const Masked& m) {
  std::size_t i = 0;
  if (m.skipWS)
    while (i < data.size() && ws((unsigned char)data[i])) ++i;
  if (data.size() - i < m.pat.size()) return false;
  // The data byte is masked before the comparison, so a position with mask 0x00 needs 0x00 in pat
  // and then accepts any byte. In the RIFF entries this skips the four bytes between "RIFF" and
  // the format name.
  for (std::size_t k = 0; k < m.pat.size(); ++k)
    if (((unsigned char)data[i + k] & (unsigned char)m.mask[k]) != (unsigned char)m.pat[k]) return false;
  return true;
}

bool exactPrefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// Reads the first box of the file: a big-endian size, "ftyp", then brands of four bytes each. The
// length check covers the fixed reads of the first eight bytes and the brand at offset 8.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = (std::uint8_t(d[0]) << 24) | (std::uint8_t(d[1]) << 16) | (std::uint8_t(d[2]) << 8) |
                          std::uint8_t(d[3]);
  // The whole box must lie within the data given, at most 512 bytes here. With a size that is a
  // multiple of 4, every step of the loop below then stays inside the data.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    // Offset 12 holds the minor version, not a brand. For a box of 24 bytes the brands looked at
    // are those at 8, 16 and 20.
    if (st == 12) continue;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Rejects control bytes except tab, line feed, form feed, carriage return and escape. Bytes from
// 0x80 up pass whatever their encoding, and empty data passes too, so an empty body is reported as
// text/plain.
bool textPlain(std::string_view d) {
  for (unsigned char b : d)
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  static constexpr std::array<std::string_view, 17> htmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--"};
  for (auto sig : htmlTags)
    if (htmlSig(data, sig)) return "text/html; charset=utf-8";

  // The sv suffix keeps the zero bytes inside the patterns; a plain C string would end at the
  // first one. "\x41" stands for 'A' because a literal A after "\x00" would be read as one more
  // hex digit.
  static const Masked masked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
  };
  static const std::pair<std::string_view, const char*> exact[] = {
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x52\x61\x72\x20\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\x52\x61\x72\x21\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
  };

  for (const auto& m : masked) {
    if (maskedMatch(data, m)) return m.ct;
  }
  // A body shorter than the signature yields a shorter prefix and so does not match.
  for (const auto& [sig, ct] : exact)
    if (exactPrefix(data, sig)) return ct;
  if (mp4(data)) return "video/mp4";
  if (textPlain(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string typeByExtension(std::string_view ext) {
  std::string e;
  // Lowers ASCII letters only, independent of the locale. The table keys are lower case and
  // include the dot, so "css" without it finds nothing.
  for (char c : ext) e += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  static const std::pair<std::string_view, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".bmp", "image/bmp"},
      {".apng", "image/apng"},
      {".xdb", "application/octet-stream"},
  };
  for (const auto& [k, v] : table)
    if (k == e) return v;
  return {};
}

}  // namespace platform::http
