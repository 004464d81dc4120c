/*
 * Writes page text and values so that each value is escaped for the HTML, URL, JavaScript or CSS
 * position it lands in. literal() passes page text through step(), which keeps the HTML position
 * in state_ and, through feedSub(), the position inside a script, style or URL in sub_. value()
 * picks an escaper from those two and feeds its result back into the same tracking, so the text
 * that follows is read in the right context. Calls must therefore come in page order, with
 * finish() last to release a held "<".
 */
#include "platform/view/escape.h"

#include <algorithm>
#include <cctype>

#include "platform/view/utf8.h"

namespace platform::view {

namespace {

// Stands in for a refused value. It is letters only, so the escapers here pass it unchanged, and
// its capitals keep it distinct from the lowercased names that attrNameFilter accepts.
constexpr std::string_view kUnsafe = "ZgotmplZ";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string lowerStr(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
// Bytes from 0x80 up count as identifier parts, so a name with non-ASCII letters stays one word.
bool jsIdentPart(char c) { return isAlnum(c) || c == '_' || c == '$' || (unsigned char)c >= 0x80; }

bool regexpPrecederKeyword(std::string_view w) {
  static constexpr std::string_view words[] = {"break", "case",       "continue", "delete", "do",
                                                "else",  "finally",    "in",       "instanceof",
                                                "return", "throw",     "try",      "typeof", "void"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

std::string textOf(const Value& v) {
  if (v.isNull()) return "";
  return v.print();
}

const char* kHex = "0123456789ABCDEF";

// Takes the reference without its "&" and ";". A malformed numeric one comes back as it was
// written.
std::string decodeEntity(std::string_view name) {
  if (name == "quot") return "\"";
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "apos") return "'";
  // Whitespace a URL parser strips, so it matters before a scheme.
  if (name == "Tab") return "\t";
  if (name == "NewLine") return "\n";
  if (!name.empty() && name[0] == '#') {
    char32_t cp = 0;
    bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Seven digits at most keep cp from overflowing: even hex FFFFFFF fits in 32 bits.
    if (digits.empty() || digits.size() > 7) return std::string("&") + std::string(name) + ";";
    for (char c : digits) {
      if (hex ? !isHex(c) : !(c >= '0' && c <= '9')) return std::string("&") + std::string(name) + ";";
      // For "#x6A" the digits give 6, then 6 * 16 + 10 = 106, which is "j".
      cp = cp * (hex ? 16 : 10) + char32_t(isAlpha(c) ? lower(c) - 'a' + 10 : c - '0');
    }
    if (cp == 0 || cp > 0x10FFFF) cp = kBadRune;
    std::string out;
    appendUTF8(out, cp);
    return out;
  }
  // Any other named reference cannot open or close a string, comment or URL part.
  return "x";
}

}  // namespace

// ---- escapers ----

namespace {

// The five characters that end text or a quoted value; false for any other.
bool appendHTMLSpecial(char c, std::string& out) {
  switch (c) {
    case '&': out += "&amp;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '"': out += "&#34;"; return true;
    case '\'': out += "&#39;"; return true;
    default: return false;
  }
}

// A JS "\u00XX" escape of an ASCII byte.
void appendJSByteEscape(unsigned char u, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += "\\u00";
  out += hex[u >> 4];
  out += hex[u & 15];
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (appendHTMLSpecial(c, out)) continue;
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// For unquoted attribute values, where whitespace or ">" would end the value. Those characters
// become numeric references, which the browser decodes only after it has found the value's end.
std::string htmlNospaceEscape(std::string_view s) {
  // With nothing after the "=", a browser would skip the space and take the next attribute as the
  // value, so a placeholder fills the gap.
  if (s.empty()) return std::string(kUnsafe);
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (appendHTMLSpecial(c, out)) continue;
    switch (c) {
      case '\0': out += "&#xfffd;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\v': out += "&#11;"; break;
      case '\f': out += "&#12;"; break;
      case '\r': out += "&#13;"; break;
      case ' ': out += "&#32;"; break;
      case '=': out += "&#61;"; break;
      case '`': out += "&#96;"; break;
      case '+': out += "&#43;"; break;
      default: out += c;
    }
  }
  return out;
}

// An unclosed "<" drops the rest of the text: "a<b" gives "a".
std::string stripTags(std::string_view html) {
  // Good enough for trusted HTML landing in an attribute: drop every tag.
  std::string out;
  bool inTag = false;
  for (char c : html) {
    if (inTag) {
      if (c == '>') inTag = false;
      continue;
    }
    if (c == '<') {
      inTag = true;
      continue;
    }
    out += c;
  }
  return out;
}

std::string urlFilter(std::string_view s) {
  auto colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view scheme = s.substr(0, colon);
    // A "/" before the first colon means the colon belongs to a path, so "a/b:c" passes.
    // "javascript:x" has none and becomes "#ZgotmplZ", a link to a fragment of the same page.
    if (scheme.find('/') == std::string_view::npos) {
      std::string l = lowerStr(scheme);
      if (l != "http" && l != "https" && l != "mailto") return "#" + std::string(kUnsafe);
    }
  }
  return std::string(s);
}

// Percent-encodes s. With norm the text is taken as a URL already: reserved characters and
// existing %XX escapes stay, so "a b&c" gives "a%20b&c". Without it the text is one component and
// gives "a%20b%26c". Quotes and parentheses are encoded either way, so the result cannot close a
// quoted string or a CSS url().
static std::string urlProcess(std::string_view s, bool norm) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/':
      case ':': case ';': case '=': case '?': case '@': case '[': case ']':
        if (norm) {
          out += c;
          continue;
        }
        // Leaving the switch by break reaches the encoder below it; continue skips it.
        break;
      case '-': case '.': case '_': case '~':
        out += c;
        continue;
      case '%':
        // Both hex digits must be present for "%" to stay. "100%" becomes "100%25", while "%41" is
        // left alone.
        if (norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
          out += c;
          continue;
        }
        break;
      default:
        if (isAlnum(c)) {
          out += c;
          continue;
        }
    }
    // Works byte by byte, so a multi-byte character gives one escape per byte: C3 A9 becomes
    // "%C3%A9".
    unsigned char u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

std::string urlNormalize(std::string_view s) { return urlProcess(s, true); }
std::string urlQueryEscape(std::string_view s) { return urlProcess(s, false); }

std::string jsValue(const Value& v) {
  // Text marked as JS is code, not data, and goes out verbatim.
  if (v.isString() && v.trust() == Trust::JS) return v.str();
  std::string j;
  if (v.isString()) {
    j = jsonString(v.str());
  } else {
    auto enc = v.toJSON();
    // A value that cannot be turned into JSON is written as null, so the script around it still
    // parses.
    j = enc ? *enc : "null";
  }
  if (j.empty()) return " null ";
  // "/" only occurs inside JSON strings; escaped, a value cannot end a regexp the page opened
  // where a division was expected (as after "if (x)").
  for (size_t i = j.find('/'); i != std::string::npos; i = j.find('/', i + 2)) j.insert(i, 1, '\\');
  // Spaces keep the value from merging with a neighbouring word: 7 right after "in" gives "in 7 "
  // and not "in7".
  if (jsIdentPart(j.front()) || jsIdentPart(j.back())) return " " + j + " ";
  return j;
}

// Escapes s for the inside of a JS string, a regexp literal (regexp) or a template literal (tmpl).
// The result carries no surrounding quotes; those come from the page.
static std::string jsEscapeImpl(std::string_view s, bool regexp, bool tmpl) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // U+2028 and U+2029 can count as line ends in JS source, so they are written as escapes. The
      // length test tells a bad byte from a genuine U+FFFD, which is three bytes long and is
      // copied.
      auto [cp, len] = decodeUTF8(s.substr(i));
      if (cp == 0x2028) out += "\\u2028";
      else if (cp == 0x2029) out += "\\u2029";
      else if (cp == kBadRune && len == 1) out += "\\ufffd";
      else out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\f': out += "\\f"; continue;
      // An unescaped "/" would end a regexp literal.
      case '/': out += "\\/"; continue;
      // Written in hex so that the output holds no quote that could close the string and no "<"
      // that could begin an end tag or a comment.
      case '"': case '\'': case '<': case '>': case '&': case '+': case '`':
        appendJSByteEscape(u, out);
        continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7F || (tmpl && (c == '$' || c == '{' || c == '}'))) {
      appendJSByteEscape(u, out);
      continue;
    }
    // Pattern characters get a backslash so that they match themselves: "a.b" becomes "a\.b". A
    // "+" was already written in hex above.
    if (regexp) {
      switch (c) {
        case '$': case '(': case ')': case '*': case '-': case '.': case '?': case '[':
        case ']': case '^': case '{': case '|': case '}':
          out += '\\';
          break;
        default: break;
      }
    }
    out += c;
  }
  return out;
}

std::string jsStrEscape(std::string_view s) { return jsEscapeImpl(s, false, false); }

std::string jsRegexpEscape(std::string_view s) {
  std::string out = jsEscapeImpl(s, true, false);
  // An empty pattern would leave "//", which starts a line comment. "(?:)" matches the empty
  // string instead.
  return out.empty() ? "(?:)" : out;
}

// Accepts or refuses the value as a whole. Characters that could end the declaration, open a
// string, block or function, or start a comment are refused, because outside a CSS string they
// cannot be escaped and keep their meaning.
std::string cssValueFilter(std::string_view s) {
  // Decode nothing: any backslash is refused, so escapes cannot hide anything.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\0': case '"': case '\'': case '(': case ')': case '/': case ';': case '@':
      case '[': case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        return std::string(kUnsafe);
      case '-':
        // Two hyphens in a row are refused, which also rules out "-->".
        if (i > 0 && s[i - 1] == '-') return std::string(kUnsafe);
        break;
      default: break;
    }
  }
  // Compares letters and digits only, lowercased, so punctuation or spaces cannot split a refused
  // word: "-Moz-Binding" is checked as "mozbinding".
  std::string id;
  for (char c : s)
    if (isAlnum(c)) id += lower(c);
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
    return std::string(kUnsafe);
  return std::string(s);
}

std::string cssEscape(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\0': case '\t': case '\n': case '\f': case '\r': case '"': case '&': case '\'':
      case '(': case ')': case '+': case '/': case ':': case ';': case '<': case '>':
      case '\\': case '{': case '}': {
        unsigned char u = static_cast<unsigned char>(c);
        out += '\\';
        // Values under 16 need one hex digit: a newline becomes "\a ".
        if (u >= 16) out += hex[u >> 4];
        out += hex[u & 15];
        // CSS takes this space as the end of the escape. Without it, a quote followed by "a" would
        // read as "\22a", a single different character.
        out += ' ';
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// Decides from its name how an attribute's value is read. A "data-" or namespace prefix is removed
// first, so "data-href" and "xlink:href" are both treated as "href".
AttrKind attrKindOf(std::string_view rawName) {
  std::string name = lowerStr(rawName);
  if (name.starts_with("data-")) name = name.substr(5);
  if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::URL;
    name = name.substr(colon + 1);
  }
  // Tested before the URL names, so a handler whose name contains "src" or "url" is still a
  // script.
  if (name.starts_with("on")) return AttrKind::Script;
  if (name == "style") return AttrKind::Style;
  static constexpr std::string_view urls[] = {"action", "archive", "background", "cite", "classid", "codebase",
                                              "data", "formaction", "href", "icon", "longdesc", "manifest",
                                              "poster", "profile", "src", "srcset", "usemap", "xmlns"};
  for (std::string_view u : urls)
    if (name.size() == u.size() && name == u) return AttrKind::URL;
  // Catches custom names too: "data-imgurl" is treated as a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return AttrKind::URL;
  return AttrKind::Normal;
}

// Lets a value supply a name only if the attribute is an ordinary one. A name that would make the
// attribute a script, style or URL is refused, as is one with characters other than letters,
// digits, "-" and "_". value() uses it for tag names as well.
std::string attrNameFilter(std::string_view s) {
  if (s.empty()) return std::string(kUnsafe);
  std::string l = lowerStr(s);
  if (attrKindOf(l) != AttrKind::Normal) return std::string(kUnsafe);
  for (char c : l)
    if (!isAlnum(c) && c != '-' && c != '_') return std::string(kUnsafe);
  return l;
}

// ---- tracker ----

void Tracker::finish(std::string& out) {
  // step() holds back "<", "</" or the start of "<!--" until it knows what follows. At the end of
  // the page nothing does, so the held text goes out as it is.
  if (state_ == State::TextLt || state_ == State::EndTagLt) {
    out += pend_;
    pend_.clear();
    state_ = State::Text;
  }
}

// State carries over between calls, so a tag or an attribute may begin in one piece of text and
// end in a later one.
void Tracker::literal(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast paths: runs that cannot change the state are copied whole.
    if (state_ == State::Text) {
      size_t lt = s.find('<', i);
      size_t end = lt == std::string_view::npos ? s.size() : lt;
      out.append(s.data() + i, end - i);
      i = end;
      if (i == s.size()) break;
    } else if (state_ == State::AttrValue && sub_ == Sub::None && delim_ != Delim::Unquoted) {
      // Inside a plain quoted value only the matching quote changes the state; "<" and ">" are
      // ordinary text there.
      char q = delim_ == Delim::Double ? '"' : '\'';
      size_t e = s.find(q, i);
      size_t end = e == std::string_view::npos ? s.size() : e;
      out.append(s.data() + i, end - i);
      i = end;
      if (i == s.size()) break;
    }
    step(s[i], out);
    ++i;
  }
}

// Runs at the ">" of a tag and chooses how the content after it is read, from the name collected
// in tag_.
void Tracker::finishTag() {
  if (endTag_) {
    state_ = State::Text;
    elem_ = Element::None;
    sub_ = Sub::None;
    return;
  }
  // A "/" before the ">" makes no difference, as in browsers: "<script/>" still opens a script.
  if (tag_ == "script") {
    state_ = State::Script;
    elem_ = Element::Script;
    sub_ = Sub::JS;
    // No operand comes before the first "/" of a script, so that "/" opens a regexp.
    regexpOK_ = true;
    jsWord_.clear();
  } else if (tag_ == "style") {
    state_ = State::Style;
    elem_ = Element::Style;
    sub_ = Sub::CSS;
  } else if (tag_ == "title" || tag_ == "textarea") {
    state_ = State::RCDATA;
    elem_ = tag_ == "title" ? Element::Title : Element::Textarea;
    sub_ = Sub::None;
  } else {
    state_ = State::Text;
    elem_ = Element::None;
    sub_ = Sub::None;
  }
  tail_.clear();
  // The sub-languages share these flags, so a leftover from an earlier one must not reach the new
  // content.
  esc_ = charClass_ = slashPending_ = endPending_ = false;
}

// Sets up the tracking for a new value. attr_ must hold the full lowercased name by now: "onclick"
// starts in JS, "href" at the start of a URL.
void Tracker::beginValue(Delim d) {
  state_ = State::AttrValue;
  delim_ = d;
  attrKind_ = attrKindOf(attr_);
  esc_ = charClass_ = slashPending_ = inEntity_ = false;
  entity_.clear();
  tail_.clear();
  switch (attrKind_) {
    case AttrKind::Normal: sub_ = Sub::None; break;
    case AttrKind::URL: sub_ = Sub::URLStart; break;
    case AttrKind::Script: sub_ = Sub::JS; regexpOK_ = true; jsWord_.clear(); break;
    case AttrKind::Style: sub_ = Sub::CSS; break;
  }
}

// True when c completes "</name" followed by a delimiter, i.e. the raw text ends.
bool Tracker::rawEnd(char c, std::string_view endTag) {
  // The name matched up to the previous character, and only a space, "/" or ">" now completes it.
  // In "</scripts>" the "s" cancels the match.
  if (endPending_) {
    endPending_ = false;
    if (isSpace(c) || c == '/' || c == '>') return true;
  }
  tail_ += lower(c);
  // Twelve characters are enough for the longest name, "</textarea" with ten. Trimming only past
  // 24 avoids an erase on each character.
  if (tail_.size() > 24) tail_.erase(0, tail_.size() - 12);
  if (lower(c) == endTag.back() && tail_.size() >= endTag.size() &&
      tail_.compare(tail_.size() - endTag.size(), endTag.size(), endTag) == 0)
    endPending_ = true;
  return false;
}

// Moves sub_ on by one character of script, style or URL text. It expects the text as the
// browser's script, style or URL parser would get it, with character references already decoded.
void Tracker::feedSub(char c) {
  switch (sub_) {
    case Sub::None: return;
    case Sub::URLStart:
      // Browsers strip leading spaces and control characters, so the scheme is still to come.
      if (static_cast<unsigned char>(c) <= 0x20) return;
      // The first visible character settles that a scheme can no longer begin here. "?" or "#"
      // goes straight to the query part.
      sub_ = (c == '?' || c == '#') ? Sub::URLQuery : Sub::URLPre;
      return;
    case Sub::URLPre:
      if (c == '?' || c == '#') sub_ = Sub::URLQuery;
      return;
    case Sub::URLQuery: return;
    case Sub::JS:
      if (slashPending_) {
        slashPending_ = false;
        if (c == '/') { sub_ = Sub::JSLineCmt; return; }
        if (c == '*') { sub_ = Sub::JSBlockCmt; esc_ = false; return; }
        if (regexpOK_) {
          sub_ = Sub::JSRegexp;
          esc_ = charClass_ = false;
          // c is the first character of the regexp and must be read as such. In "/[/]/" the "["
          // opens a class, so the "/" inside it does not end the regexp.
          feedSub(c);
          return;
        }
        regexpOK_ = true;  // after a division
      }
      if (!jsIdentPart(c)) jsWord_.clear();
      switch (c) {
        case '"': sub_ = Sub::JSDq; esc_ = false; return;
        case '\'': sub_ = Sub::JSSq; esc_ = false; return;
        case '`': sub_ = Sub::JSTmpl; esc_ = false; return;
        case '/': slashPending_ = true; return;
        // A closing bracket usually ends an operand, so a "/" after it is read as a division.
        case ')': case ']': regexpOK_ = false; return;
        default:
          if (isSpace(c)) return;
          if (!jsIdentPart(c)) {
            // After other punctuation such as "=" or "(" an operand is due, so a "/" would open a
            // regexp.
            regexpOK_ = true;
            return;
          }
          // After a word a "/" divides, unless the word is a keyword such as "return".
          if (jsWord_.size() < 16) jsWord_ += c;
          // Decided again at each letter for the word so far: "retur" gives false, "return" true,
          // "returns" false. The word is cut at 16 characters, more than the longest keyword has,
          // so a longer one cannot match.
          regexpOK_ = regexpPrecederKeyword(jsWord_);
          return;
      }
    case Sub::JSDq: case Sub::JSSq: case Sub::JSTmpl: {
      // The character after a backslash is skipped, so an escaped quote does not close the string.
      if (esc_) { esc_ = false; return; }
      if (c == '\\') { esc_ = true; return; }
      char q = sub_ == Sub::JSDq ? '"' : sub_ == Sub::JSSq ? '\'' : '`';
      if (c == q) {
        sub_ = Sub::JS;
        // A finished string is an operand, so a following "/" divides.
        regexpOK_ = false;
      }
      return;
    }
    case Sub::JSRegexp:
      if (esc_) { esc_ = false; return; }
      if (c == '\\') { esc_ = true; return; }
      if (charClass_) {
        if (c == ']') charClass_ = false;
        return;
      }
      if (c == '[') { charClass_ = true; return; }
      if (c == '/') {
        sub_ = Sub::JS;
        regexpOK_ = false;
      }
      return;
    case Sub::JSLineCmt:
      if (c == '\n' || c == '\r') {
        sub_ = Sub::JS;
        regexpOK_ = true;
      }
      return;
    case Sub::JSBlockCmt:
      if (esc_ && c == '/') {
        sub_ = Sub::JS;
        esc_ = false;
        return;
      }
      esc_ = c == '*';  // reused: previous char was '*'
      return;
    case Sub::CSS:
      if (slashPending_) {
        slashPending_ = false;
        if (c == '*') { sub_ = Sub::CSSBlockCmt; esc_ = false; return; }
      }
      if (c == '"') { sub_ = Sub::CSSDq; esc_ = false; return; }
      if (c == '\'') { sub_ = Sub::CSSSq; esc_ = false; return; }
      if (c == '/') { slashPending_ = true; return; }
      if (c == '(') {
        if (cssWord_ == "url") {
          sub_ = Sub::CSSUrl;
          cssWord_.clear();
          return;
        }
      }
      if (isAlpha(c)) {
        cssWord_ += lower(c);
        // Three letters are all that the test for "url" before a "(" needs.
        if (cssWord_.size() > 3) cssWord_.erase(0, cssWord_.size() - 3);
      } else {
        cssWord_.clear();
      }
      return;
    case Sub::CSSDq: case Sub::CSSSq: case Sub::CSSDqUrl: case Sub::CSSSqUrl: {
      if (esc_) { esc_ = false; return; }
      if (c == '\\') { esc_ = true; return; }
      char q = (sub_ == Sub::CSSDq || sub_ == Sub::CSSDqUrl) ? '"' : '\'';
      // A string inside url( returns to CSSUrl and not to CSS, since the ")" is still to come.
      if (c == q) sub_ = (sub_ == Sub::CSSDqUrl || sub_ == Sub::CSSSqUrl) ? Sub::CSSUrl : Sub::CSS;
      return;
    }
    case Sub::CSSUrl:
      if (c == '"') { sub_ = Sub::CSSDqUrl; esc_ = false; return; }
      if (c == '\'') { sub_ = Sub::CSSSqUrl; esc_ = false; return; }
      if (c == ')') sub_ = Sub::CSS;
      return;
    case Sub::CSSBlockCmt:
      if (esc_ && c == '/') {
        sub_ = Sub::CSS;
        esc_ = false;
        return;
      }
      esc_ = c == '*';
      return;
  }
}

void Tracker::feedSubDecoded(std::string_view s) {
  for (char c : s) feedSub(c);
}

// Attribute values reach scripts, styles and URLs only after the browser decodes
// character references, so the sub-context follows the decoded text.
void Tracker::feedAttrChar(char c) {
  if (sub_ == Sub::None) return;
  if (inEntity_) {
    if (isAlnum(c) || (c == '#' && entity_.empty())) {
      entity_ += c;
      if (entity_.size() < 10) return;
    }
    inEntity_ = false;
    std::string name = std::move(entity_);
    entity_.clear();
    // In onclick="a=&#39;" the reference decodes to a quote, which moves sub_ into a JS string
    // just as a literal quote would.
    if (c == ';') {
      feedSubDecoded(decodeEntity(name));
      return;
    }
    feedSub('&');
    feedSubDecoded(name);
  }
  if (c == '&') {
    inEntity_ = true;
    entity_.clear();
    return;
  }
  feedSub(c);
}

// Takes one character of page text, writes it and moves state_ on. A character that turns out to
// belong to the next state is passed to step() again once state_ is set.
void Tracker::step(char c, std::string& out) {
  switch (state_) {
    case State::Text:
      if (c == '<') {
        // Held and not written yet: if a comment starts here it is dropped, and if a value
        // follows, value() writes it as "&lt;".
        pend_ = "<";
        state_ = State::TextLt;
        return;
      }
      out += c;
      return;
    case State::TextLt:
      pend_ += c;
      // "<!" and "<!-" can still grow into "<!--", so they stay held.
      if ((pend_.size() == 2 && c == '!') || (pend_.size() == 3 && c == '-' && pend_[1] == '!')) return;
      if (pend_.size() == 4 && c == '-' && pend_[1] == '!' && pend_[2] == '-') {
        // The held "<!--" is discarded, and the Comment state writes nothing, so page comments do
        // not reach the output.
        pend_.clear();
        tail_.clear();
        state_ = State::Comment;
        return;
      }
      if (pend_.size() == 2 && isAlpha(c)) {
        out += pend_;
        pend_.clear();
        tag_.assign(1, lower(c));
        endTag_ = false;
        state_ = State::TagName;
        return;
      }
      if (pend_.size() == 2 && c == '/') {
        state_ = State::EndTagLt;
        return;
      }
      {
        // Not markup after all: emit what was held and reread the last char.
        std::string held = pend_.substr(0, pend_.size() - 1);
        pend_.clear();
        out += held;
        state_ = State::Text;
        // Reading c again matters when it is another "<": in "<<b" the first goes out as text and
        // the second starts a tag. "<!DOCTYPE" also leaves here as text, unchanged.
        step(c, out);
      }
      return;
    case State::EndTagLt:
      if (isAlpha(c)) {
        out += pend_;
        out += c;
        pend_.clear();
        tag_.assign(1, lower(c));
        endTag_ = true;
        state_ = State::TagName;
        return;
      }
      out += pend_;
      pend_.clear();
      state_ = State::Text;
      step(c, out);
      return;
    case State::TagName:
      out += c;
      if (isSpace(c) || c == '/') {
        state_ = State::Tag;
      } else if (c == '>') {
        finishTag();
      } else {
        tag_ += lower(c);
      }
      return;
    case State::Tag:
      out += c;
      if (c == '>') {
        finishTag();
      } else if (!isSpace(c) && c != '/') {
        attr_.assign(1, lower(c));
        state_ = State::AttrName;
      }
      return;
    case State::AttrName:
      out += c;
      if (isSpace(c)) {
        state_ = State::AfterName;
      } else if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == '>') {
        finishTag();
      } else if (c == '/') {
        state_ = State::Tag;
      } else {
        attr_ += lower(c);
      }
      return;
    case State::AfterName:
      out += c;
      if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == '>') {
        finishTag();
      } else if (c == '/') {
        state_ = State::Tag;
      } else if (!isSpace(c)) {
        // A new word after the space means that the previous attribute had no value.
        attr_.assign(1, lower(c));
        state_ = State::AttrName;
      }
      return;
    case State::BeforeValue:
      if (isSpace(c)) {
        out += c;
        return;
      }
      if (c == '"') {
        out += c;
        beginValue(Delim::Double);
        return;
      }
      if (c == '\'') {
        out += c;
        beginValue(Delim::Single);
        return;
      }
      if (c == '>') {
        out += c;
        finishTag();
        return;
      }
      beginValue(Delim::Unquoted);
      // c is already part of the value, so it is read again there and reaches the sub-context.
      step(c, out);
      return;
    case State::AttrValue:
      out += c;
      if ((delim_ == Delim::Double && c == '"') || (delim_ == Delim::Single && c == '\'') ||
          (delim_ == Delim::Unquoted && isSpace(c))) {
        state_ = State::Tag;
        sub_ = Sub::None;
        delim_ = Delim::None;
        return;
      }
      // Only an unquoted value ends at ">"; in a quoted one it is text.
      if (delim_ == Delim::Unquoted && c == '>') {
        sub_ = Sub::None;
        delim_ = Delim::None;
        finishTag();
        return;
      }
      feedAttrChar(c);
      return;
    case State::RCDATA:
      out += c;
      if (rawEnd(c, elem_ == Element::Title ? "</title" : "</textarea")) {
        endTag_ = true;
        // The end tag may have spaces or attributes before its ">", so the rest is read as a tag.
        // With endTag_ set, finishTag() then returns to Text.
        state_ = State::Tag;
        if (c == '>') finishTag();
      }
      return;
    case State::Script:
    case State::Style:
      out += c;
      // Tested before feedSub() and whatever sub_ holds, because an end tag closes the element
      // even inside a JS string.
      if (rawEnd(c, state_ == State::Script ? "</script" : "</style")) {
        endTag_ = true;
        sub_ = Sub::None;
        state_ = State::Tag;
        if (c == '>') finishTag();
        return;
      }
      feedSub(c);
      return;
    case State::Comment:
      tail_ += c;
      if (tail_.size() > 3) tail_.erase(0, tail_.size() - 3);
      if (tail_ == "-->") {
        tail_.clear();
        state_ = State::Text;
      }
      return;
  }
}

// Returns v escaped for the language at this position only. value() adds the HTML layer for
// attributes and writes script and style results as they are.
std::string Tracker::escapeForSub(const Value& v) {
  switch (sub_) {
    case Sub::None:
      if (v.isString() && v.trust() == Trust::HTML) return stripTags(v.str());
      return textOf(v);
    // The value may bring its own scheme here, so it passes urlFilter unless it is marked as a
    // URL.
    case Sub::URLStart: {
      std::string s = textOf(v);
      if (v.isString() && v.trust() == Trust::URL) return urlNormalize(s);
      return urlNormalize(urlFilter(s));
    }
    // Earlier text already began the URL, so the value is only normalized and its "/" and "?" keep
    // their meaning.
    case Sub::URLPre:
      return urlNormalize(textOf(v));
    case Sub::URLQuery:
      if (v.isString() && v.trust() == Trust::URL) return urlNormalize(v.str());
      // Reserved characters are encoded so the value stays one parameter: "a&b" becomes "a%26b".
      return urlQueryEscape(textOf(v));
    case Sub::JS:
      return jsValue(v);
    case Sub::JSDq: case Sub::JSSq:
      return jsStrEscape(textOf(v));
    case Sub::JSTmpl:
      return jsEscapeImpl(textOf(v), false, true);
    case Sub::JSRegexp:
      return jsRegexpEscape(textOf(v));
    // Values inside script and style comments are dropped, so they cannot end the comment.
    case Sub::JSLineCmt: case Sub::JSBlockCmt: case Sub::CSSBlockCmt:
      return "";
    case Sub::CSS:
      if (v.isString() && v.trust() == Trust::CSS) return v.str();
      return cssValueFilter(textOf(v));
    case Sub::CSSDq: case Sub::CSSSq:
      return cssEscape(textOf(v));
    case Sub::CSSUrl: case Sub::CSSDqUrl: case Sub::CSSSqUrl: {
      std::string s = textOf(v);
      if (!(v.isString() && v.trust() == Trust::URL)) s = urlFilter(s);
      return urlNormalize(s);
    }
  }
  return "";
}

void Tracker::value(const Value& v, std::string& out) {
  if (state_ == State::TextLt || state_ == State::EndTagLt) {
    // A value right after "<" would become a tag name: keep the "<" as text.
    for (char c : pend_) out += c == '<' ? std::string("&lt;") : std::string(1, c);
    pend_.clear();
    state_ = State::Text;
  }
  if (slashPending_ && (sub_ == Sub::JS || sub_ == Sub::CSS)) {
    // A value right after "/" : in JS a regexp starts or a division ends there.
    slashPending_ = false;
    if (sub_ == Sub::JS) {
      // In "x = /" the "=" left regexpOK_ true, so the value is escaped as a regexp body. In "x /"
      // the word left it false, and the value is an operand of the division.
      if (regexpOK_) {
        sub_ = Sub::JSRegexp;
        esc_ = charClass_ = false;
      } else {
        regexpOK_ = true;
      }
    }
  }
  switch (state_) {
    case State::Text:
    case State::TextLt:
    case State::EndTagLt:
      if (v.isString() && v.trust() == Trust::HTML) {
        literal(v.str(), out);  // trusted markup may open elements: keep tracking it
        return;
      }
      out += htmlEscape(textOf(v));
      return;
    case State::RCDATA:
      // Markup shows up as plain text inside a title or textarea, so trusted HTML loses its tags
      // first.
      out += htmlEscape(v.isString() && v.trust() == Trust::HTML ? stripTags(v.str()) : textOf(v));
      return;
    case State::Comment:
      return;
    case State::TagName: {
      std::string s = attrNameFilter(textOf(v));
      // Goes through literal() so that tag_ grows too: "<h" and the value "1" end up as the tag
      // "h1".
      literal(s, out);
      return;
    }
    case State::Tag:
    case State::AttrName:
    case State::AfterName: {
      if (v.isString() && v.trust() == Trust::HTMLAttr) {
        literal(v.str(), out);
        return;
      }
      if (state_ == State::AfterName) {
        // The value starts a new attribute name.
        state_ = State::Tag;
      }
      // Part of the name may already be written, so the joined name is checked: "on" plus "click"
      // would be "onclick" and is refused.
      std::string s = attrNameFilter(state_ == State::AttrName ? attr_ + textOf(v) : textOf(v));
      if (state_ == State::AttrName) {
        // Re-check the whole name; the part already written stays.
        if (s == kUnsafe) {
          literal(std::string(kUnsafe), out);
          return;
        }
        // Lowercasing keeps the length, so this cuts off exactly the written part: "data-" plus
        // "id" leaves "id".
        s = s.substr(attr_.size());
      }
      literal(s, out);
      return;
    }
    case State::BeforeValue:
      beginValue(Delim::Unquoted);
      [[fallthrough]];
    case State::AttrValue: {
      std::string inner = escapeForSub(v);
      // Fed before the HTML escaping, as the browser will see it after decoding. A value "/p?q" at
      // the start of a URL moves sub_ to URLQuery, so the next value is escaped as a query part.
      feedSubDecoded(inner);
      // The value counts as an operand, so a "/" after it divides, and letters after it start a
      // new word.
      if (sub_ == Sub::JS && !inner.empty()) {
        regexpOK_ = false;
        jsWord_.clear();
      }
      // The HTML layer goes on last, because the browser removes it first.
      out += delim_ == Delim::Unquoted ? htmlNospaceEscape(inner) : htmlEscape(inner);
      return;
    }
    case State::Script:
    case State::Style: {
      std::string inner = escapeForSub(v);
      for (char c : inner) {
        // Keep the end-tag detector in step with what was written.
        tail_ += lower(c);
        if (tail_.size() > 12) tail_.erase(0, tail_.size() - 12);
      }
      feedSubDecoded(inner);
      if (sub_ == Sub::JS && !inner.empty()) {
        regexpOK_ = false;
        jsWord_.clear();
      }
      // No HTML escaping here: browsers do not decode character references inside script and
      // style, so they would end up in the code.
      out += inner;
      return;
    }
  }
}

}  // namespace platform::view
