#include "platform/html/sanitize.h"

#include <gumbo.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/text/text.h"

namespace platform::html {

namespace {

using Set = std::unordered_set<std::string_view>;

// Elements kept with their tags. Everything that can run script, load a document, submit or
// embed (script, style, iframe, object, embed, form and its controls, link, meta, base, svg,
// math, template, frames) is absent.
const Set& keptElements() {
  static const Set s = {
      "a",       "abbr",   "address", "article", "aside",   "b",          "bdi",    "bdo",     "blockquote",
      "br",      "caption", "center", "cite",    "code",    "col",        "colgroup", "dd",    "del",
      "details", "dfn",    "div",     "dl",      "dt",      "em",         "figcaption", "figure", "footer",
      "h1",      "h2",     "h3",      "h4",      "h5",      "h6",         "header", "hgroup",  "hr",
      "i",       "img",    "ins",     "kbd",     "li",      "main",       "mark",   "nav",     "ol",
      "p",       "pre",    "q",       "rp",      "rt",      "ruby",       "s",      "samp",    "section",
      "small",   "span",   "strike",  "strong",  "sub",     "summary",    "sup",    "table",   "tbody",
      "td",      "tfoot",  "th",      "thead",   "time",    "tr",         "tt",     "u",       "ul",
      "var",     "wbr"};
  return s;
}

// Elements whose content is code, hidden fallback or raw text rather than page text: they go
// with everything inside them, so a <style> block never shows its CSS as page text. The
// legacy raw-text elements (xmp, noembed, noframes, plaintext) would otherwise show their
// markup as page text.
const Set& droppedWithContent() {
  static const Set s = {"style",    "script", "noscript", "template", "iframe",   "object", "embed",
                        "textarea", "title",  "xmp",      "noembed",  "noframes", "plaintext"};
  return s;
}

const Set& voidElements() {
  static const Set s = {"br", "col", "hr", "img", "wbr"};
  return s;
}

const Set& globalAttributes() {
  static const Set s = {"id", "class", "title", "lang", "dir", "role", "style", "hidden", "translate"};
  return s;
}

const std::unordered_map<std::string_view, Set>& elementAttributes() {
  static const std::unordered_map<std::string_view, Set> m = {
      {"a", {"href", "target", "rel", "hreflang"}},
      {"img", {"src", "alt", "width", "height", "loading"}},
      {"td", {"colspan", "rowspan", "headers", "align", "valign"}},
      {"th", {"colspan", "rowspan", "headers", "scope", "abbr", "align", "valign"}},
      {"tr", {"align", "valign"}},
      {"ol", {"start", "reversed", "type"}},
      {"ul", {"type"}},
      {"li", {"value"}},
      {"blockquote", {"cite"}},
      {"q", {"cite"}},
      {"del", {"cite", "datetime"}},
      {"ins", {"cite", "datetime"}},
      {"time", {"datetime"}},
      {"col", {"span", "width"}},
      {"colgroup", {"span", "width"}},
      {"table", {"summary", "width", "border", "cellpadding", "cellspacing"}},
      {"details", {"open"}},
      {"p", {"align"}},
      {"div", {"align"}},
      {"h1", {"align"}}, {"h2", {"align"}}, {"h3", {"align"}},
      {"h4", {"align"}}, {"h5", {"align"}}, {"h6", {"align"}},
  };
  return m;
}

bool urlAttribute(std::string_view name) { return name == "href" || name == "src" || name == "cite"; }

bool ariaAttribute(std::string_view name) {
  if (!name.starts_with("aria-") || name.size() == 5) return false;
  for (char c : name.substr(5))
    if (c < 'a' || c > 'z') return false;
  return true;
}

// CSS cannot run script in current browsers, but it can fetch (url(), @import) and old
// engines ran expression() and bindings: such declarations are dropped whole.
bool safeStyle(std::string_view v) {
  std::string s = platform::text::ToLowerASCII(v);
  for (std::string_view bad : {"\\", "expression", "javascript", "vbscript", "url(", "@import", "behavior",
                               "-moz-binding", "<", "image-set", "src("})
    if (s.find(bad) != std::string::npos) return false;
  return true;
}

bool validElementName(std::string_view n) {
  if (n.empty() || n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

void escapeText(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void escapeAttr(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

// The element's name in lower case: the parser's own name, or the written one for tags
// it does not know ("" when that is no plain name).
std::string elementName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece p = e.original_tag;
  if (p.data == nullptr || p.length == 0) return "";
  gumbo_tag_from_original_text(&p);
  std::string n = platform::text::ToLowerASCII(std::string_view(p.data, p.length));
  return validElementName(n) ? n : "";
}

class Writer {
 public:
  std::string out;

  void node(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        escapeText(out, n->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n);
        break;
      default:  // comments and documents
        break;
    }
  }

  void children(const GumboNode* n) {
    const GumboVector& c = n->v.element.children;
    for (unsigned i = 0; i < c.length; ++i) node(static_cast<const GumboNode*>(c.data[i]));
  }

 private:
  void element(const GumboNode* n) {
    const GumboElement& e = n->v.element;
    if (n->type == GUMBO_NODE_TEMPLATE) return;
    std::string name = elementName(e);
    // In any namespace: <svg><style> holds CSS text as well.
    if (droppedWithContent().contains(name)) return;
    bool known = e.tag != GUMBO_TAG_UNKNOWN;
    bool keep = e.tag_namespace == GUMBO_NAMESPACE_HTML && !name.empty() && (!known || keptElements().contains(name));
    if (!keep) return children(n);

    out += '<';
    out += name;
    attributes(e, known ? name : std::string());
    out += '>';
    if (voidElements().contains(name)) return;
    // The parser drops one line feed right after <pre>; put it back so the text stays.
    if (name == "pre" && e.children.length > 0) {
      auto* first = static_cast<const GumboNode*>(e.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n')
        out += '\n';
    }
    children(n);
    out += "</";
    out += name;
    out += '>';
  }

  // Global attributes for every kept element, the element's own for known ones.
  void attributes(const GumboElement& e, const std::string& knownName) {
    const Set* own = nullptr;
    if (!knownName.empty()) {
      auto it = elementAttributes().find(knownName);
      if (it != elementAttributes().end()) own = &it->second;
    }
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string_view name = a->name;
      std::string_view value = a->value;
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      bool allowed = globalAttributes().contains(name) || ariaAttribute(name) || (own && own->contains(name));
      if (!allowed) continue;
      std::string v(value);
      if (urlAttribute(name)) {
        if (!SafeURL(v)) v = "#";
      } else if (name == "style") {
        if (!safeStyle(v)) continue;
      } else if (name == "target") {
        std::string t = platform::text::ToLowerASCII(v);
        if (t != "_blank" && t != "_self" && t != "_parent" && t != "_top") continue;
      }
      out += ' ';
      out += name;
      out += "=\"";
      escapeAttr(out, v);
      out += '"';
    }
  }
};

}  // namespace

bool SafeURL(std::string_view url) {
  // What a URL parser ignores: surrounding C0 controls and spaces, tabs and line breaks.
  std::size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string u;
  for (char c : url.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') u += c;
  std::size_t stop = u.find_first_of(":/?#");
  if (stop == std::string::npos || u[stop] != ':') return true;  // relative
  std::string scheme = platform::text::ToLowerASCII(std::string_view(u).substr(0, stop));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string Sanitize(std::string_view html) {
  if (platform::text::TrimSpaceView(html).empty()) return "";
  GumboOptions opts = kGumboDefaultOptions;
  opts.fragment_context = GUMBO_TAG_BODY;
  opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&opts, html.data(), html.size());
  if (parsed == nullptr) return "";
  Writer w;
  // A fragment's nodes hang below the root html element.
  w.children(parsed->root);
  gumbo_destroy_output(&opts, parsed);
  return platform::text::TrimSpace(w.out);
}

}  // namespace platform::html
