#pragma once
// The HTML-aware context tracker. It reads the page exactly as a browser will
// (literal template text and the escaped values between it), so every value is
// escaped for the context it lands in: element text, RCDATA, attribute names,
// quoted and unquoted attribute values, URL, event-handler and style attributes,
// <script> and <style> bodies with their strings, comments and regexps.
// HTML comments of the literal text are dropped from the output.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/view/value.h"

namespace platform::view {

enum class State : uint8_t {
  Text, TextLt, EndTagLt, TagName, Tag, AttrName, AfterName, BeforeValue, AttrValue,
  RCDATA, Script, Style, Comment
};
enum class Delim : uint8_t { None, Double, Single, Unquoted };
enum class AttrKind : uint8_t { Normal, URL, Script, Style };
enum class Sub : uint8_t {
  None, JS, JSDq, JSSq, JSTmpl, JSRegexp, JSLineCmt, JSBlockCmt,
  CSS, CSSDq, CSSSq, CSSUrl, CSSDqUrl, CSSSqUrl, CSSBlockCmt,
  URLStart, URLPre, URLQuery
};
enum class Element : uint8_t { None, Script, Style, Title, Textarea };

class Tracker {
 public:
  // Literal template text: appended as is, except HTML comments.
  void literal(std::string_view s, std::string& out);
  // A value: escaped for the current context, then appended.
  void value(const Value& v, std::string& out);
  // Flushes a held "<" at the end of the output.
  void finish(std::string& out);

  State state() const { return state_; }
  Sub sub() const { return sub_; }
  Delim delim() const { return delim_; }
  AttrKind attrKind() const { return attrKind_; }
  Element element() const { return elem_; }

 private:
  void step(char c, std::string& out);
  void finishTag();
  void beginValue(Delim d);
  void feedSub(char c);
  void feedSubDecoded(std::string_view s);
  void feedAttrChar(char c);
  bool rawEnd(char c, std::string_view endTag);
  std::string escapeForSub(const Value& v);

  State state_ = State::Text;
  Delim delim_ = Delim::None;
  AttrKind attrKind_ = AttrKind::Normal;
  Sub sub_ = Sub::None;
  Element elem_ = Element::None;
  bool endTag_ = false;
  bool regexpOK_ = true;
  bool esc_ = false;       // previous char was a backslash (strings, regexps)
  bool charClass_ = false; // inside [...] of a regexp
  bool slashPending_ = false;
  bool endPending_ = false;
  bool inEntity_ = false;
  std::string pend_;   // "<", "<!", "<!-" held back in text
  std::string tag_;    // current tag name, lower case
  std::string attr_;   // current attribute name, lower case
  std::string tail_;   // last bytes seen in raw text, lower case
  std::string entity_; // character reference being read inside an attribute
  std::string cssWord_; // last letters seen in CSS, to spot "url("
  std::string jsWord_;  // the JS word being read, to spot keywords a regexp may follow
};

// Escapers, usable on their own.
std::string htmlEscape(std::string_view s);
std::string htmlNospaceEscape(std::string_view s);
std::string stripTags(std::string_view html);
std::string urlFilter(std::string_view s);                   // "#ZgotmplZ" for unsafe schemes
std::string urlNormalize(std::string_view s);                // percent-encodes what a URL must not hold
std::string urlQueryEscape(std::string_view s);              // percent-encodes all but unreserved
std::string jsValue(const Value& v);                         // a JS expression for v
std::string jsStrEscape(std::string_view s);                 // contents of a JS string
std::string jsRegexpEscape(std::string_view s);
std::string cssValueFilter(std::string_view s);              // "ZgotmplZ" for unsafe values
std::string cssEscape(std::string_view s);                   // contents of a CSS string
std::string attrNameFilter(std::string_view s);
AttrKind attrKindOf(std::string_view name);

}  // namespace platform::view
