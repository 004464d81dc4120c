/*
 * Keeps two custom HTML texts, one for the page head and one for the footer, in a JSON file and in
 * a memory copy that page rendering reads. A save runs from the POST handler through one sanitizer
 * for each text, then to the file and last to the copy, so a refused text changes neither. The
 * checks report fixed English messages, which the save handler turns into translated ones by
 * comparing the text. The copy starts blank, so LoadSiteEmbedCache has to run before texts stored
 * earlier can appear.
 */
#include "admin/site_embed.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/envelope.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/json_body.h"
#include "platform/fs/fs.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace admin {

namespace txt = platform::text;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

struct Patterns {
  // The optional slash also catches closing tags, and the final word boundary keeps longer names
  // apart: "<head>" matches, "<header>" does not.
  RE2 forbiddenTag{R"((?is)<\s*/?\s*(html|head|body|iframe|object|embed|applet|form|base|svg|math)\b)"};
  RE2 eventAttr{R"((?i)\bon[a-z]+\s*=)"};
  RE2 scriptProtocol{R"((?i)(javascript|vbscript)\s*:)"};
  RE2 htmlData{R"((?i)data\s*:\s*text/html)"};
  RE2 anyTag{R"((?is)<[^>]+>)"};
  // The same pattern as anyTag with a group around it, because FindAndConsume hands back captured
  // groups only.
  RE2 anyTagCapture{R"((?is)(<[^>]+>))"};
  RE2 comment{R"((?s)<!--.*?-->)"};
  // Anchored at the start, since it is applied to one extracted tag at a time. A closing "</link>"
  // does not match.
  RE2 metaOrLink{R"((?is)^<\s*(meta|link)\b)"};
  RE2 resourceURL{R"re((?i)\b(?:src|href)\s*=\s*["']([^"']+)["'])re"};
  // Group 1 is the opening tag, 2 the body and 3 the closing tag; the footer check relies on this
  // numbering when it drops the body.
  RE2 scriptElement{R"((?is)(<script\b[^>]*>)(.*?)(</script>))"};
};

// The patterns are compiled once, on the first call, and then shared by all threads; matching does
// not change an RE2 object.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// mu guards meta and footer and is held just long enough to copy or swap them. A save takes saveMu
// first and mu inside it; keep that order.
struct EmbedCopy {
  std::shared_mutex mu;
  std::string meta;
  std::string footer;
  std::mutex saveMu;  // one save at a time, so the file and the copy end equal
};

EmbedCopy& embed() {
  static EmbedCopy e;
  return e;
}

// Returning the bare unexpected lets functions with different Result value types use the same
// helper.
std::unexpected<platform::Error> wrapErr(const std::string& prefix, const platform::Error& e) {
  return platform::wrap(prefix, e);
}

}  // namespace

platform::Result<void> validateCustomHTMLResourceURLs(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  std::string value;
  // Each match moves input past itself, so the loop ends once no quoted src or href is left.
  while (RE2::FindAndConsume(&input, patterns().resourceURL, &value)) {
    std::string v = txt::TrimSpace(value);
    if (v.empty() || v.starts_with("#")) continue;
    std::string lower = txt::ToLowerASCII(v);
    // The single slash test also accepts "//host/x.js". A relative "img/a.png" or a
    // "data:image/png" value matches none of the three and is refused.
    if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("/")) continue;
    return platform::fail("resource URLs must use http(s), //, or site-relative paths");
  }
  return {};
}

platform::Result<void> validateCustomHTMLMarkup(std::string_view text) {
  re2::StringPiece s(text.data(), text.size());
  const auto& p = patterns();
  if (RE2::PartialMatch(s, p.forbiddenTag)) return platform::fail("forbidden HTML tags are not allowed");
  if (RE2::PartialMatch(s, p.eventAttr)) return platform::fail("inline event attributes are not allowed");
  if (RE2::PartialMatch(s, p.scriptProtocol)) return platform::fail("javascript:/vbscript: protocols are not allowed");
  if (RE2::PartialMatch(s, p.htmlData)) return platform::fail("data:text/html is not allowed");
  return validateCustomHTMLResourceURLs(text);
}

// The limit counts bytes, not letters: a three-byte UTF-8 character uses up three of them. Blank
// text passes, which is how a text can be cleared.
platform::Result<void> validateCustomHTMLCommon(std::string_view text, std::size_t limit) {
  if (text.empty()) return {};
  if (text.size() > limit) return platform::fail(fmt::format("content exceeds max length ({} characters)", limit));
  if (text.find('\0') != std::string_view::npos) return platform::fail("illegal control characters are not allowed");
  return validateCustomHTMLMarkup(text);
}

// Accepts nothing but meta and link tags and comments, and returns them trimmed, one to a line.
// For example, '<meta name="a">  <link href="/x">' comes back as two lines, while "hello" has no
// tag to collect and is refused by the leftover test below.
platform::Result<std::string> SanitizeCustomMetaHTML(std::string_view html) {
  std::string text = txt::TrimSpace(html);
  if (text.empty()) return std::string();
  if (auto ok = validateCustomHTMLCommon(text, kEmbedMetaMaxBytes); !ok) return std::unexpected(ok.error());
  const auto& p = patterns();
  std::vector<std::string> kept;
  re2::StringPiece input(text);
  re2::StringPiece tag;
  while (RE2::FindAndConsume(&input, p.anyTagCapture, &tag)) {
    std::string t = txt::TrimSpace(std::string_view(tag.data(), tag.size()));
    if (!RE2::PartialMatch(t, p.metaOrLink) && !t.starts_with("<!--")) {
      return platform::fail("only <meta>, <link> tags and HTML comments are allowed in head meta HTML");
    }
    kept.push_back(std::move(t));
  }
  // The loop above looked at tags only; removing them from a copy shows whether plain text stood
  // between them.
  std::string rest = text;
  RE2::GlobalReplace(&rest, p.anyTag, "");
  RE2::GlobalReplace(&rest, p.comment, "");
  if (!txt::TrimSpaceView(rest).empty()) {
    return platform::fail("head meta HTML must contain only meta/link tags and comments");
  }
  std::string out;
  for (const auto& t : kept) {
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

// Runs the length and NUL tests itself instead of calling validateCustomHTMLCommon, because they
// must cover the full text while the markup rules see a copy without script bodies. The returned
// text is the trimmed input, scripts included.
platform::Result<std::string> SanitizeCustomFooterHTML(std::string_view html) {
  std::string text = txt::TrimSpace(html);
  if (text.empty()) return std::string();
  if (text.size() > kEmbedFooterMaxBytes) {
    return platform::fail(fmt::format("content exceeds max length ({} characters)", kEmbedFooterMaxBytes));
  }
  if (text.find('\0') != std::string::npos) return platform::fail("illegal control characters are not allowed");
  // Script bodies are code, not markup: only the tags around them are checked.
  std::string copy = text;
  // "<script>if(a<b){}</script>" becomes "<script></script>". The opening tag stays, so its src
  // address is still checked.
  RE2::GlobalReplace(&copy, patterns().scriptElement, "\\1\\3");
  if (auto ok = validateCustomHTMLMarkup(copy); !ok) return std::unexpected(ok.error());
  return text;
}

// Reads and parses into locals before taking the lock, so a failed load leaves the former copy in
// place. A missing file is not an error: it means both texts are blank.
platform::Result<void> LoadSiteEmbedCache() {
  auto& e = embed();
  if (!platform::fs::Exists(kSiteEmbedFile)) {
    std::unique_lock lk(e.mu);
    e.meta.clear();
    e.footer.clear();
    return {};
  }
  auto text = platform::fs::ReadFile(kSiteEmbedFile);
  if (!text) return wrapErr("read site embed cache", text.error());
  auto doc = platform::json::Parse(*text);
  if (!doc) return wrapErr("parse site embed cache", doc.error());
  std::string meta, footer;
  platform::json::Fields f(*doc, "SiteEmbedSettings");
  f.get("custom_meta_html", meta).get("custom_footer_html", footer);
  if (auto ok = f.result(); !ok) return wrapErr("parse site embed cache", ok.error());
  std::unique_lock lk(e.mu);
  e.meta = std::move(meta);
  e.footer = std::move(footer);
  return {};
}

// Copies both texts under one lock, so the pair comes from the same save.
std::pair<std::string, std::string> GetSiteEmbed() {
  auto& e = embed();
  std::shared_lock lk(e.mu);
  return {e.meta, e.footer};
}

platform::Result<void> SaveSiteEmbed(std::string_view meta, std::string_view footer) {
  auto m = SanitizeCustomMetaHTML(meta);
  // shownSaveError looks for this prefix and the footer one below; change them together.
  if (!m) return wrapErr("meta HTML validation failed", m.error());
  auto f = SanitizeCustomFooterHTML(footer);
  if (!f) return wrapErr("footer HTML validation failed", f.error());
  auto& e = embed();
  // Held from the file write to the swap. The checks run before it, so a refused text never waits
  // for another save.
  std::lock_guard save(e.saveMu);
  if (auto d = platform::fs::MkdirAll("cache", 0755); !d) return wrapErr("create cache dir", d.error());
  platform::json::OrderedJson doc;
  doc["custom_meta_html"] = *m;
  doc["custom_footer_html"] = *f;
  std::string data = platform::json::MarshalIndent(doc, "", "  ") + "\n";
  if (auto w = platform::fs::WriteFileAtomic(kSiteEmbedFile, data, 0644); !w) {
    return wrapErr("write site embed cache", w.error());
  }
  // Taken only after the write succeeded: readers do not wait for the disk, and a failed write
  // leaves the old texts showing.
  std::unique_lock lk(e.mu);
  e.meta = std::move(*m);
  e.footer = std::move(*f);
  return {};
}

// False for "admin" and keys beginning "admin-"; "administrator" or a blank key gives true.
bool showCustomFooterEmbedForPage(std::string_view pageKey) {
  std::string_view k = txt::TrimSpaceView(pageKey);
  return !(k == "admin" || k.starts_with("admin-"));
}

// A blank text leaves the field as the caller set it. CurrentPage must be filled in before the
// call, as it decides whether the footer shows.
void ApplySiteEmbedToTemplate(core::TemplateData& d) {
  auto [meta, footer] = GetSiteEmbed();
  if (std::string m = txt::TrimSpace(meta); !m.empty()) d.CustomHeadHTML = m;
  if (std::string f = txt::TrimSpace(footer); !f.empty()) d.CustomFooterHTML = f;
  d.ShowCustomFooterEmbed = showCustomFooterEmbedForPage(d.CurrentPage);
}

void HandleAdminSiteEmbed(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  platform::view::Map data;
  data["ActiveNav"] = platform::view::Value("site_embed");
  core::renderHTML(w, "admin/site_embed.html",
                   core::baseTemplateData(&r, core::T("admin.page.site_embed"), "admin", std::move(data)));
}

void HandleAdminSiteEmbedGet(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  if (r.method != "GET") {
    platform::http::error(w, "Method not allowed", 405);
    return;
  }
  auto [meta, footer] = GetSiteEmbed();
  core::jsonPayload(w, true, core::Json{{"custom_meta_html", meta}, {"custom_footer_html", footer}});
}

namespace {

// The checks refuse code with fixed texts; the page names them in its own language. Other
// texts (file errors) pass as they are.
std::string shownSaveError(const std::string& message) {
  // The tables hold translation keys, not translated texts, so each call looks the wording up
  // afresh.
  static const std::pair<std::string_view, const char*> parts[] = {
      {"meta HTML validation failed: ", "admin.embed.err_head"},
      {"footer HTML validation failed: ", "admin.embed.err_footer"},
  };
  static const std::pair<std::string_view, const char*> causes[] = {
      {"illegal control characters are not allowed", "admin.embed.err_control"},
      {"forbidden HTML tags are not allowed", "admin.embed.err_forbidden_tag"},
      {"inline event attributes are not allowed", "admin.embed.err_event_attr"},
      {"javascript:/vbscript: protocols are not allowed", "admin.embed.err_script_protocol"},
      {"data:text/html is not allowed", "admin.embed.err_html_data"},
      {"resource URLs must use http(s), //, or site-relative paths", "admin.embed.err_resource_url"},
      {"only <meta>, <link> tags and HTML comments are allowed in head meta HTML", "admin.embed.err_head_tags"},
      {"head meta HTML must contain only meta/link tags and comments", "admin.embed.err_head_text"},
  };
  for (const auto& [prefix, partKey] : parts) {
    if (!message.starts_with(prefix)) continue;
    std::string_view cause = std::string_view(message).substr(prefix.size());
    std::string shown;
    for (const auto& [text, key] : causes) {
      // The whole cause must be equal, so rewording a message in the checks without changing this
      // table makes the page show the raw English text.
      if (cause == text) shown = core::T(key);
    }
    unsigned limit = 0;
    // The length message carries a number and cannot be compared whole. "content exceeds max
    // length (8192 characters)" yields limit 8192, which goes into the translated text.
    if (shown.empty() && std::sscanf(std::string(cause).c_str(), "content exceeds max length (%u", &limit) == 1) {
      shown = core::Tf("admin.embed.err_too_long", limit);
    }
    return shown.empty() ? message : core::Tf(partKey, shown);
  }
  return message;
}

}  // namespace

void HandleAdminSiteEmbedSave(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  // Only a JSON body of bounded size: a cross-site plain form cannot send one, and the
  // two texts with their escaping fit well within the bound.
  std::string mediaType;
  std::map<std::string, std::string> params;
  // Parameters are split off first, so "application/json; charset=utf-8" is accepted.
  if (!platform::http::parseMediaType(r.header.get("Content-Type"), mediaType, params) ||
      txt::ToLowerASCII(mediaType) != "application/json") {
    core::jsonMsg(w, 400, false, core::T("admin.embed.err_content_type"));
    return;
  }
  if (r.body.size() > kEmbedMaxBodyBytes) {
    core::jsonMsg(w, 400, false, core::T("admin.embed.err_too_large"));
    return;
  }
  std::string meta, footer, missing;
  // Only the first absent key is reported, the head text before the footer. A key present with an
  // empty string is accepted and clears that text.
  auto decoded = core::decodeJSONBody(r.body, [&](platform::json::Fields& f) {
    f.get("custom_meta_html", meta).get("custom_footer_html", footer);
    // The page always sends both: one left out would be saved as a blank.
    for (const char* key : {"custom_meta_html", "custom_footer_html"})
      if (missing.empty() && !f.present(key)) missing = key;
  }, core::adminJSONText);
  if (!decoded) {
    core::jsonMsg(w, 400, false, decoded.error().message);
    return;
  }
  if (!missing.empty()) {
    core::jsonMsg(w, 400, false, core::Tf("error_form_field_missing", missing));
    return;
  }
  // File errors are answered with 400 as well, not just refused texts.
  if (auto saved = SaveSiteEmbed(meta, footer); !saved) {
    core::jsonMsg(w, 400, false, shownSaveError(saved.error().message));
    return;
  }
  core::jsonMsg(w, 200, true, core::T("admin.msg.embed_saved"));
}

void registerSiteEmbedRoutes(platform::http::Router& rt) {
  rt.handle("GET /admin/site-embed", HandleAdminSiteEmbed);
  rt.handle("GET /api/admin/site-embed", HandleAdminSiteEmbedGet);
  rt.handle("POST /api/admin/site-embed", HandleAdminSiteEmbedSave);
  // Any other method: the page guard, then the endpoint's own refusal.
  rt.handle("/api/admin/site-embed", [](Request& r, ResponseWriter& w) {
    if (!core::requireAdmin(w, r)) return;
    platform::http::error(w, "Method not allowed", 405);
  });
}

}  // namespace admin
