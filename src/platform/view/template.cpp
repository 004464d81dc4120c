/*
 * Parses templates in Go's template syntax and renders them against a Value. Set::parse runs lex
 * to cut the source into text and action tokens, and Parser turns these by recursive descent into
 * Node trees, which are stored by name once the whole source has parsed. Set::execute creates a
 * fresh Exec that walks a tree, keeps variables on a stack and sends literal text and evaluated
 * values through one Tracker, so escaping follows the page across nested templates. Functions must
 * be registered before parsing, which rejects unknown names. ParseError and ExecError are thrown
 * internally and become failed Results in Set.
 */
#include "platform/view/template.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/view/escape.h"
#include "platform/view/gofmt.h"
#include "platform/view/utf8.h"

namespace platform::view {

// ---------------------------------------------------------------- tokens

namespace {

// Left and Right are the action delimiters. End closes the token list, and the parser relies on it
// being there.
enum class Tok {
  Text, Left, Right, Ident, Field, Variable, Dot, String, Number, LParen, RParen, Pipe,
  Declare, Assign, Comma, End
};

// spaceBefore lets the parser tell .A.B, one chained operand, from .A .B, which is two.
struct Token {
  Tok t;
  std::string v;
  int line = 0;
  bool spaceBefore = false;
  Value lit;  // decoded literal for String and Number

  Token(Tok t_, std::string v_, int line_, bool space = false)
      : t(t_), v(std::move(v_)), line(line_), spaceBefore(space) {}
};

// Thrown by lex and Parser, and caught in Set::parse, which adds the file name.
struct ParseError {
  int line;
  std::string msg;
};

bool isSpaceC(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names in UTF-8 stay in one piece without being decoded.
bool isAlnumC(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (unsigned char)c >= 0x80;
}
int countLines(std::string_view s) {
  int n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

// Decodes a Go interpreted string literal body (between the quotes).
std::string unquoteGo(std::string_view s, int line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) throw ParseError{line, "bad escape in string"};
    char e = s[i];
    auto hexval = [&](size_t n) {
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size()) throw ParseError{line, "bad escape in string"};
        char h = s[i + k];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) throw ParseError{line, "bad escape in string"};
        v = v * 16 + uint32_t(d);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': out += char(hexval(2)); break;
      case 'u': appendUTF8(out, hexval(4)); break;
      case 'U': appendUTF8(out, hexval(8)); break;
      default: throw ParseError{line, fmt::format("unknown escape sequence \\{}", e)};
    }
  }
  return out;
}

Value parseNumber(std::string_view s, int line) {
  // An integer is tried first, then a float for base 10: 1_000 gives 1000, 0x1F gives 31 and 1.5 a
  // Float. from_chars has to consume the whole text, which is what rejects 12ab.
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  std::string_view t = clean;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no leading plus and a base prefix
  // stands behind the sign.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16;
  else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) base = 8;
  else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) base = 2;
  std::string_view digits = base == 10 ? t : t.substr(2);
  int64_t iv = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), iv, base);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Value(neg ? -iv : iv);
  // A decimal integer too large for int64 also lands here: 9223372036854775808 becomes a Float.
  // Numbers with a base prefix have no such fallback and fail.
  if (base == 10) {
    double d = 0;
    auto rf = std::from_chars(t.data(), t.data() + t.size(), d);
    if (rf.ec == std::errc() && rf.ptr == t.data() + t.size()) return Value(neg ? -d : d);
  }
  throw ParseError{line, fmt::format("bad number syntax: \"{}\"", s)};
}

// Splits text into text and action tokens.
std::vector<Token> lex(std::string_view src) {
  // Each round takes the text up to the next opening braces and then the tokens of one action.
  // trimNext carries a closing trim marker over to the next round, where it strips the front of
  // the text. line follows the newlines passed, so that tokens and errors can name their place.
  std::vector<Token> toks;
  size_t pos = 0;
  int line = 1;
  bool trimNext = false;
  while (pos <= src.size()) {
    size_t open = src.find("{{", pos);
    std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    int textLine = line;
    line += countLines(text);
    bool trimLeft = false;
    // The dash trims only when white space follows it, so {{-3}} is the number -3 while {{- 3}}
    // trims the text before it.
    if (open != std::string_view::npos && open + 3 < src.size() && src[open + 2] == '-' &&
        isSpaceC(src[open + 3]))
      trimLeft = true;
    std::string_view t = text;
    if (trimNext) {
      size_t k = 0;
      while (k < t.size() && isSpaceC(t[k])) ++k;
      // Newlines cut from the front still count, so textLine names the line on which the kept text
      // starts.
      textLine += countLines(t.substr(0, k));
      t.remove_prefix(k);
    }
    if (trimLeft)
      while (!t.empty() && isSpaceC(t.back())) t.remove_suffix(1);
    // Text trimmed down to nothing leaves no token.
    if (!t.empty()) toks.push_back(Token{Tok::Text, std::string(t), textLine});
    trimNext = false;
    if (open == std::string_view::npos) break;
    size_t i = open + 2 + (trimLeft ? 2 : 0);
    int actionLine = line;
    // Skip to the first non-space to spot a comment.
    size_t j = i;
    while (j < src.size() && isSpaceC(src[j])) ++j;
    // A comment yields no token, though its trim markers still work on the text around it. It must
    // fill the action by itself: after it comes either the closing braces or a space, a dash and
    // the braces.
    if (src.substr(j, 2) == "/*") {
      size_t close = src.find("*/", j + 2);
      if (close == std::string_view::npos) throw ParseError{actionLine, "unclosed comment"};
      size_t k = close + 2;
      line += countLines(src.substr(i, k - i));
      if (src.substr(k, 4) == " -}}") {
        trimNext = true;
        k += 4;
      } else if (src.substr(k, 2) == "}}") {
        k += 2;
      } else {
        throw ParseError{line, "comment ends before closing delimiter"};
      }
      pos = k;
      continue;
    }
    toks.push_back(Token{Tok::Left, "{{", actionLine});
    bool space = false;
    for (;;) {
      if (i >= src.size()) throw ParseError{actionLine, "unclosed action"};
      char c = src[i];
      // Both closing forms are looked for between tokens, so braces inside a quoted string do not
      // end the action. This test has to come before white space is skipped, because the space in
      // front of the dash is part of the trim marker.
      if (c == ' ' && src.substr(i, 4) == " -}}") {
        toks.push_back(Token{Tok::Right, "}}", line});
        trimNext = true;
        i += 4;
        break;
      }
      if (src.substr(i, 2) == "}}") {
        toks.push_back(Token{Tok::Right, "}}", line});
        i += 2;
        break;
      }
      if (isSpaceC(c)) {
        if (c == '\n') ++line;
        space = true;
        ++i;
        continue;
      }
      Token tk{Tok::End, "", line, space};
      space = false;
      if (c == '"') {
        size_t k = i + 1;
        while (k < src.size() && src[k] != '"') {
          // A backslash skips the character behind it, so an escaped quote does not close the
          // string. Raw newlines are refused here; a string that spans lines needs backquotes.
          if (src[k] == '\\') ++k;
          if (k < src.size() && src[k] == '\n') throw ParseError{line, "unterminated quoted string"};
          ++k;
        }
        if (k >= src.size()) throw ParseError{line, "unterminated quoted string"};
        tk.t = Tok::String;
        tk.lit = Value(unquoteGo(src.substr(i + 1, k - i - 1), line));
        tk.v = std::string(src.substr(i, k + 1 - i));
        i = k + 1;
      } else if (c == '`') {
        size_t k = src.find('`', i + 1);
        if (k == std::string_view::npos) throw ParseError{line, "unterminated raw quoted string"};
        tk.t = Tok::String;
        // Raw strings are taken as they stand, with no escapes decoded. They may contain newlines,
        // which are added to the line count below.
        tk.lit = Value(std::string(src.substr(i + 1, k - i - 1)));
        tk.v = std::string(src.substr(i, k + 1 - i));
        line += countLines(src.substr(i, k - i));
        i = k + 1;
      } else if (c == '\'') {
        size_t k = i + 1;
        while (k < src.size() && src[k] != '\'') {
          if (src[k] == '\\') ++k;
          ++k;
        }
        if (k >= src.size()) throw ParseError{line, "unterminated character constant"};
        std::string body = unquoteGo(src.substr(i + 1, k - i - 1), line);
        if (body.empty()) throw ParseError{line, "empty character constant"};
        // A character constant becomes a Number holding its code point, so 'a' is 97. It must be
        // exactly one rune: for 'ab' decoding uses 1 byte of 2 and the constant is refused.
        auto [cp, len] = decodeUTF8(body);
        if (len != body.size()) throw ParseError{line, "malformed character constant"};
        tk.t = Tok::Number;
        tk.lit = Value(int64_t(cp));
        tk.v = std::string(src.substr(i, k + 1 - i));
        i = k + 1;
      } else if ((c >= '0' && c <= '9') ||
                 ((c == '-' || c == '+') && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '9') ||
                 (c == '.' && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '9')) {
        // A sign or dot starts a number only when a digit follows, so .5 is a Number and .Name a
        // Field. A sign right after e or E belongs to the run, which keeps 1e-3 together.
        size_t k = i + 1;
        while (k < src.size() && (isAlnumC(src[k]) || src[k] == '.' ||
                                  ((src[k] == '-' || src[k] == '+') && (src[k - 1] == 'e' || src[k - 1] == 'E'))))
          ++k;
        tk.t = Tok::Number;
        tk.v = std::string(src.substr(i, k - i));
        tk.lit = parseNumber(tk.v, line);
        i = k;
      } else if (c == '.') {
        size_t k = i + 1;
        while (k < src.size() && isAlnumC(src[k])) ++k;
        if (k == i + 1) {
          tk.t = Tok::Dot;
          tk.v = ".";
        } else {
          tk.t = Tok::Field;
          tk.v = std::string(src.substr(i + 1, k - i - 1));
        }
        i = k;
      } else if (c == '$') {
        size_t k = i + 1;
        while (k < src.size() && isAlnumC(src[k])) ++k;
        // The dollar stays part of the name, so a bare $ is a variable as well, the one Exec::call
        // binds to the template's data.
        tk.t = Tok::Variable;
        tk.v = std::string(src.substr(i, k - i));
        i = k;
      } else if (isAlnumC(c)) {
        size_t k = i;
        while (k < src.size() && isAlnumC(src[k])) ++k;
        tk.t = Tok::Ident;
        tk.v = std::string(src.substr(i, k - i));
        i = k;
      } else if (c == '(') {
        tk.t = Tok::LParen;
        ++i;
      } else if (c == ')') {
        tk.t = Tok::RParen;
        ++i;
      } else if (c == '|') {
        tk.t = Tok::Pipe;
        ++i;
      } else if (c == ',') {
        tk.t = Tok::Comma;
        ++i;
      } else if (c == ':' && i + 1 < src.size() && src[i + 1] == '=') {
        tk.t = Tok::Declare;
        i += 2;
      } else if (c == '=') {
        tk.t = Tok::Assign;
        ++i;
      } else {
        throw ParseError{line, fmt::format("unexpected \"{}\" in action", c)};
      }
      toks.push_back(std::move(tk));
    }
    pos = i;
  }
  // The parser does not move past this token, so it can peek without a bounds check.
  toks.push_back(Token{Tok::End, "", line});
  return toks;
}

}  // namespace

// ---------------------------------------------------------------- syntax tree

struct Pipe;

// One operand: a term and the fields to read from its result. pipe is a pointer because a Pipe
// holds Commands that hold Args again. It is shared so that an Arg, and with it a whole Pipe, can
// be copied, as Exec::walk does for range.
struct Arg {
  enum Kind { FieldChain, Dot, Variable, Func, Literal, SubPipe } kind;
  std::string name;                 // variable or function name
  std::vector<std::string> fields;  // fields applied after the term
  Value lit;
  std::shared_ptr<Pipe> pipe;
  std::string text;  // for error messages
};

// One stage of a pipeline, with the function or the sole operand in args[0]. parseCommand refuses
// an empty one, and evalCommand relies on that when it reads args[0] unchecked.
struct Command {
  std::vector<Arg> args;
  int line = 0;
};

// The commands run left to right, each handing its result to the next as the last argument. The
// names in decl receive the final value, except in range, where they are bound for each element.
struct Pipe {
  std::vector<std::string> decl;
  bool assign = false;  // "=" rather than ":="
  std::vector<Command> cmds;
  int line = 0;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

// One struct serves all kinds. list is the body for a truthy value or for each element, elseList
// the alternative. An "else if" is stored as a single nested If node in elseList.
struct Node {
  enum Kind { Text, Action, If, Range, With, Call, Break, Continue } kind;
  int line = 0;
  std::string text;  // Text; name for Call
  Pipe pipe;         // Action, If, Range, With, Call (may be empty for Call)
  bool hasPipe = false;
  NodeList list, elseList;
};

// fromBlock marks the default body of a block, which Set::parse drops when the name is already
// taken.
struct Template {
  std::string name;
  std::string file;
  NodeList root;
  bool fromBlock = false;
};

namespace {

// Names the parser accepts without registration. Each needs a branch in Exec::builtin, apart from
// "and" and "or", which callFunc evaluates itself.
const char* kBuiltins[] = {"and", "or", "not", "len", "index", "slice", "print", "printf", "println",
                           "eq", "ne", "lt", "le", "gt", "ge", "html", "js", "urlquery"};

// t_ is not changed after construction, so Token references held across calls of next() stay
// valid. funcs_ is a reference, so the map must outlive the parser.
class Parser {
 public:
  Parser(std::vector<Token> toks, std::string file, const FuncMap& funcs)
      : t_(std::move(toks)), file_(std::move(file)), funcs_(funcs) {}

  // Top level: returns the file's own body and collects definitions.
  NodeList parseTop(std::vector<std::shared_ptr<Template>>& defs) {
    NodeList body;
    for (;;) {
      const Token& tk = peek();
      if (tk.t == Tok::End) break;
      // Definitions are recognised only here, by looking two tokens ahead; parseItem refuses a
      // define nested in another clause.
      if (tk.t == Tok::Left && peekAt(1).t == Tok::Ident && peekAt(1).v == "define") {
        next();
        next();
        const Token& nameTok = next();
        if (nameTok.t != Tok::String) throw ParseError{nameTok.line, "name of template in define must be a string"};
        expect(Tok::Right, "define clause");
        auto tpl = std::make_shared<Template>();
        tpl->name = nameTok.lit.str();
        tpl->file = file_;
        std::string stop;
        tpl->root = parseList(stop);
        if (stop != "end") throw ParseError{nameTok.line, fmt::format("unexpected {} in define clause", stop.empty() ? "EOF" : stop)};
        defs.push_back(tpl);
        continue;
      }
      std::string stop;
      auto n = parseItem(stop);
      // At this level no clause is open, so an end or else has nothing to close.
      if (!stop.empty()) throw ParseError{lastLine_, fmt::format("unexpected {{{{{}}}}}", stop)};
      if (n) body.push_back(std::move(n));
    }
    // Block defaults go in after the definitions. Set::parse commits in this order, so a define
    // wins over a block of the same name in the same source, wherever each of them stands.
    for (auto& b : blocks_) defs.push_back(b);
    return body;
  }

 private:
  const Token& peek() const { return t_[i_]; }
  // Clamped to the last token, so looking ahead near the end yields End instead of reading out of
  // bounds.
  const Token& peekAt(size_t k) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  const Token& next() {
    const Token& tk = t_[i_];
    lastLine_ = tk.line;
    // Stays on End once it is reached, so repeated calls return End again.
    if (i_ + 1 < t_.size()) ++i_;
    return tk;
  }
  void expect(Tok t, const char* ctx) {
    const Token& tk = next();
    if (tk.t != t) throw ParseError{tk.line, fmt::format("unexpected \"{}\" in {}", tk.v, ctx)};
  }

  // Parses items until {{end}} or {{else ...}}; stop names which one ("" at EOF).
  NodeList parseList(std::string& stop) {
    // Define, block and control clauses all use this, and each caller decides which stops it
    // accepts.
    NodeList out;
    for (;;) {
      if (peek().t == Tok::End) {
        stop.clear();
        return out;
      }
      std::string s;
      auto n = parseItem(s);
      if (!s.empty()) {
        stop = s;
        return out;
      }
      if (n) out.push_back(std::move(n));
    }
  }

  // One text or action; sets stop to "end" or "else" when it meets one.
  std::unique_ptr<Node> parseItem(std::string& stop) {
    const Token& tk = next();
    if (tk.t == Tok::Text) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Text;
      n->line = tk.line;
      n->text = tk.v;
      return n;
    }
    if (tk.t != Tok::Left) throw ParseError{tk.line, fmt::format("unexpected \"{}\"", tk.v)};
    const Token& kw = peek();
    int line = kw.line;
    if (kw.t == Tok::Ident) {
      if (kw.v == "end") {
        next();
        expect(Tok::Right, "end");
        stop = "end";
        return nullptr;
      }
      if (kw.v == "else") {
        next();
        // "else if" / "else with" continue inside the else branch.
        if (peek().t == Tok::Ident && (peek().v == "if" || peek().v == "with")) {
          // The second keyword is left in place for parseControl, whereas a plain else or end is
          // consumed here together with its closing braces.
          stop = "else " + peek().v;
          return nullptr;
        }
        expect(Tok::Right, "else");
        stop = "else";
        return nullptr;
      }
      if (kw.v == "if" || kw.v == "with" || kw.v == "range") {
        next();
        return parseControl(kw.v == "if" ? Node::If : kw.v == "with" ? Node::With : Node::Range, line);
      }
      if (kw.v == "define") throw ParseError{line, "unexpected define: only allowed at top level"};
      if (kw.v == "template" || kw.v == "block") {
        bool block = kw.v == "block";
        next();
        const Token& nameTok = next();
        if (nameTok.t != Tok::String)
          throw ParseError{nameTok.line, fmt::format("name of template in {} must be a string", block ? "block" : "template")};
        auto n = std::make_unique<Node>();
        n->kind = Node::Call;
        n->line = line;
        n->text = nameTok.lit.str();
        if (peek().t != Tok::Right) {
          n->pipe = parsePipe(false);
          n->hasPipe = true;
        }
        expect(Tok::Right, "template clause");
        // A block is a call and a definition in one: the node calls the name, and the body parsed
        // here becomes its default. A define of that name therefore changes what the same call
        // renders.
        if (block) {
          auto tpl = std::make_shared<Template>();
          tpl->name = n->text;
          tpl->file = file_;
          tpl->fromBlock = true;
          std::string s;
          tpl->root = parseList(s);
          if (s != "end") throw ParseError{line, "unexpected EOF in block clause"};
          blocks_.push_back(tpl);
        }
        return n;
      }
      if (kw.v == "break" || kw.v == "continue") {
        if (rangeDepth_ == 0) throw ParseError{line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw.v)};
        next();
        expect(Tok::Right, kw.v.c_str());
        auto n = std::make_unique<Node>();
        n->kind = kw.v == "break" ? Node::Break : Node::Continue;
        n->line = line;
        return n;
      }
    }
    auto n = std::make_unique<Node>();
    n->kind = Node::Action;
    n->line = line;
    n->pipe = parsePipe(true);
    expect(Tok::Right, "command");
    return n;
  }

  std::unique_ptr<Node> parseControl(Node::Kind kind, int line) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->line = line;
    n->pipe = parsePipe(true);
    if (n->pipe.cmds.empty()) throw ParseError{line, "missing value for control clause"};
    expect(Tok::Right, "control clause");
    // Counts the range bodies now open, so parseItem can refuse break and continue outside one. It
    // goes back down before the else list is parsed, because that list is not part of the loop
    // body.
    if (kind == Node::Range) ++rangeDepth_;
    std::string stop;
    n->list = parseList(stop);
    if (kind == Node::Range) --rangeDepth_;
    if (stop == "else") {
      n->elseList = parseList(stop);
      if (stop != "end") throw ParseError{line, "expected end; found " + (stop.empty() ? std::string("EOF") : stop)};
    } else if (stop == "else if" || stop == "else with") {
      if ((stop == "else if") != (kind == Node::If)) throw ParseError{line, "unexpected " + stop};
      next();  // the "if"/"with" keyword
      // The nested clause consumes the shared {{end}}.
      n->elseList.push_back(parseControl(kind, peek().line));
    } else if (stop != "end") {
      throw ParseError{line, fmt::format("unexpected EOF in {} clause", kind == Node::If ? "if" : kind == Node::With ? "with" : "range")};
    }
    return n;
  }

  Pipe parsePipe(bool allowDecl) {
    Pipe p;
    p.line = peek().line;
    // Declarations: $x := / $x = / $i, $v :=
    if (allowDecl && peek().t == Tok::Variable) {
      // A leading variable may open a declaration or be a plain operand, as in {{$x.Name}}. The
      // position is saved, and when neither := nor = follows, parsing starts again from the
      // variable.
      size_t save = i_;
      std::vector<std::string> vars;
      vars.push_back(next().v);
      if (peek().t == Tok::Comma) {
        next();
        if (peek().t == Tok::Variable) vars.push_back(next().v);
      }
      if (peek().t == Tok::Declare || peek().t == Tok::Assign) {
        p.assign = next().t == Tok::Assign;
        p.decl = vars;
        for (const auto& v : vars) declared_.push_back(v);
      } else {
        i_ = save;
      }
    }
    for (;;) {
      const Token& tk = peek();
      // An empty pipeline passes here. Control clauses and parentheses need a value and check for
      // one themselves.
      if (tk.t == Tok::Right || tk.t == Tok::RParen) break;
      p.cmds.push_back(parseCommand());
      if (peek().t == Tok::Pipe) {
        next();
        if (peek().t == Tok::Right || peek().t == Tok::RParen) throw ParseError{peek().line, "missing command after pipe"};
        continue;
      }
      break;
    }
    if (p.cmds.empty() && !p.decl.empty()) throw ParseError{p.line, "missing value for declaration"};
    return p;
  }

  Command parseCommand() {
    Command c;
    c.line = peek().line;
    for (;;) {
      const Token& tk = peek();
      if (tk.t == Tok::Right || tk.t == Tok::RParen || tk.t == Tok::Pipe) break;
      // Operands must be set apart by space, so two quoted strings that touch are an error. An
      // opening parenthesis is exempt: f(.X) parses as f with one argument.
      if (!c.args.empty() && !tk.spaceBefore && tk.t != Tok::LParen)
        throw ParseError{tk.line, fmt::format("missing space before \"{}\"", tk.v)};
      c.args.push_back(parseOperand());
    }
    if (c.args.empty()) throw ParseError{c.line, "empty command"};
    return c;
  }

  Arg parseOperand() {
    const Token& tk = next();
    Arg a;
    a.text = tk.v;
    switch (tk.t) {
      case Tok::Field:
        a.kind = Arg::FieldChain;
        a.fields.push_back(tk.v);
        a.text = "." + tk.v;
        break;
      case Tok::Dot:
        a.kind = Arg::Dot;
        break;
      case Tok::Variable:
        a.kind = Arg::Variable;
        a.name = tk.v;
        break;
      case Tok::String:
      case Tok::Number:
        a.kind = Arg::Literal;
        a.lit = tk.lit;
        break;
      case Tok::Ident:
        if (tk.v == "true" || tk.v == "false") {
          a.kind = Arg::Literal;
          a.lit = Value(tk.v == "true");
        } else if (tk.v == "nil") {
          // nil leaves lit as a default-constructed Value.
          a.kind = Arg::Literal;
        } else {
          // Names are checked while parsing, so a misspelt function fails before anything is
          // rendered.
          bool known = funcs_.count(tk.v) > 0;
          for (const char* b : kBuiltins)
            if (tk.v == b) known = true;
          if (!known) throw ParseError{tk.line, fmt::format("function \"{}\" not defined", tk.v)};
          a.kind = Arg::Func;
          a.name = tk.v;
        }
        break;
      case Tok::LParen: {
        a.kind = Arg::SubPipe;
        // Parentheses hold a full pipeline without declarations. Fields may follow, as in (index
        // .List 0).Name, and evalArg reads them from the pipeline's result.
        a.pipe = std::make_shared<Pipe>(parsePipe(false));
        if (a.pipe->cmds.empty()) throw ParseError{tk.line, "missing value in parenthesised pipeline"};
        expect(Tok::RParen, "parenthesized pipeline");
        a.text = "(...)";
        break;
      }
      default:
        throw ParseError{tk.line, fmt::format("unexpected \"{}\" in operand", tk.v)};
    }
    // Chained fields: .A.B, $x.A, (pipe).A
    while (peek().t == Tok::Field && !peek().spaceBefore) {
      // A field has to touch its term: $x.A is one operand, but in $x .A the space makes .A a
      // second one. A function name takes no fields directly; its result does when the call is in
      // parentheses.
      if (a.kind == Arg::Func || (a.kind == Arg::Literal))
        throw ParseError{peek().line, fmt::format("unexpected . after term \"{}\"", a.text)};
      a.fields.push_back(next().v);
      a.text += "." + a.fields.back();
    }
    if (a.kind == Arg::FieldChain && a.fields.size() > 1) {
      a.text.clear();
      for (const auto& f : a.fields) a.text += "." + f;
    }
    return a;
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  std::string file_;
  const FuncMap& funcs_;
  int lastLine_ = 1;
  int rangeDepth_ = 0;
  std::vector<std::string> declared_;
  std::vector<std::shared_ptr<Template>> blocks_;
};

// An empty list counts as blank. This is how a source that has only definitions, with white space
// between them, is told from one with a body of its own.
bool blankNodes(const NodeList& nodes) {
  for (const auto& n : nodes) {
    if (n->kind != Node::Text) return false;
    for (char c : n->text)
      if (!isSpaceC(c)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- set

Set::Set(std::string name) : name_(std::move(name)) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

void Set::addFuncs(const FuncMap& funcs) {
  // A later registration replaces an earlier one. callFunc searches this map before the built-ins,
  // so an entry named len, or even "and", overrides the built-in.
  for (const auto& [k, f] : funcs) funcs_[k] = f;
}

bool Set::has(std::string_view name) const { return templates_.find(name) != templates_.end(); }

std::vector<std::string> Set::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : templates_) out.push_back(k);
  return out;
}

platform::Result<void> Set::parse(std::string_view fileName, std::string_view text) {
  std::vector<std::shared_ptr<Template>> defs;
  NodeList body;
  try {
    Parser p(lex(text), std::string(fileName), funcs_);
    body = p.parseTop(defs);
  } catch (const ParseError& e) {
    return platform::fail(fmt::format("template: {}:{}: {}", fileName, e.line, e.msg));
  }
  // Commit only after the whole file parsed.
  for (auto& d : defs) {
    // With "title" already defined, a block or a define of nothing but white space leaves it
    // alone, while any other define replaces it. A name not yet taken is stored even when its body
    // is blank.
    auto it = templates_.find(d->name);
    if (it != templates_.end()) {
      // A block's default never replaces a definition; a blank one never does either.
      if (d->fromBlock || blankNodes(d->root)) continue;
    }
    templates_[d->name] = d;
  }
  // Text outside the definitions becomes a template named after the file and replaces an earlier
  // one of that name. A source of definitions alone adds no such template.
  if (!blankNodes(body)) {
    auto tpl = std::make_shared<Template>();
    tpl->name = std::string(fileName);
    tpl->file = std::string(fileName);
    tpl->root = std::move(body);
    templates_[tpl->name] = tpl;
  }
  return {};
}

platform::Result<void> Set::parseFile(const std::string& path, std::string_view name) {
  // Binary mode keeps line endings as they are on disk. The path is used only for opening and its
  // errors; name becomes the template's name and appears in later messages.
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail(fmt::format("open {}: no such file or directory", path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::fail(fmt::format("read {}: read error", path));
  return parse(name, ss.str());
}

// ---------------------------------------------------------------- execution

namespace {

// Not derived from std::exception, so the handler around registered functions in callFunc lets it
// through and it reaches Set::execute.
struct ExecError {
  std::string msg;
};

// Break and continue travel as return values through walkList and walk until a Range node takes
// them.
enum class Flow { Normal, Break, Continue };

// Returns -1, 0 or 1, and clears ok for pairs that have no order. Two integers are compared
// exactly as int64. Int with Float goes through double, so 2 against 2.5 gives -1. Strings compare
// byte by byte.
int compareValues(const Value& a, const Value& b, bool& ok) {
  ok = true;
  if ((a.isInt() || a.isFloat()) && (b.isInt() || b.isFloat())) {
    if (a.isInt() && b.isInt()) return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
    double x = a.isInt() ? double(a.asInt()) : a.asFloat();
    double y = b.isInt() ? double(b.asInt()) : b.asFloat();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.isString() && b.isString()) return a.str().compare(b.str()) < 0 ? -1 : a.str() == b.str() ? 0 : 1;
  ok = false;
  return 0;
}

// Null equals only null, and the integer 1 equals the float 1.0. Pairs that cannot be compared
// throw instead of counting as unequal: 1 with "1" is an error, and so are two lists.
bool equalValues(const Value& a, const Value& b) {
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  if (a.isBool() && b.isBool()) return a.asBool() == b.asBool();
  bool ok = false;
  int c = compareValues(a, b, ok);
  if (ok) return c == 0;
  if (a.kind() != b.kind() && !(a.isList() || a.isMap() || a.isRecord()))
    throw ExecError{fmt::format("incompatible types for comparison: {} and {}", a.typeName(), b.typeName())};
  throw ExecError{fmt::format("non-comparable type {}", a.typeName())};
}

}  // namespace

// The state of one run. vars is a scope stack: clauses note its size on entry and cut it back on
// exit. line, where and cur follow the current position for error messages. tr keeps the HTML
// context across template calls, since their output joins one page.
struct Exec {
  const Set& set;
  std::string& out;
  Tracker tr;
  std::vector<std::pair<std::string, Value>> vars;
  const Template* cur = nullptr;
  int depth = 0;
  int line = 0;
  std::string where;  // the operand being evaluated

  Exec(const Set& s, std::string& o) : set(s), out(o) {}

  [[noreturn]] void error(const std::string& msg) { throw ExecError{msg}; }

  Value lookupVar(const std::string& name) {
    // Searching from the top lets an inner declaration hide an outer one of the same name.
    for (auto it = vars.rbegin(); it != vars.rend(); ++it)
      if (it->first == name) return it->second;
    error(fmt::format("undefined variable: {}", name));
  }
  void setVar(const std::string& name, Value v, bool assign) {
    if (assign) {
      // Assignment changes the nearest existing variable, so a value set inside an if is still
      // there after its end. A declaration pushes a new entry, which disappears when the scope is
      // cut back.
      for (auto it = vars.rbegin(); it != vars.rend(); ++it)
        if (it->first == name) {
          it->second = std::move(v);
          return;
        }
      error(fmt::format("undefined variable: {}", name));
    }
    vars.emplace_back(name, std::move(v));
  }

  Value field(const Value& v, const std::string& name) {
    switch (v.kind()) {
      case Value::Kind::Null: return Value();  // an absent value has no fields: reads as absent
      case Value::Kind::Map: {
        auto it = v.mapValue().find(name);
        return it == v.mapValue().end() ? Value() : it->second;
      }
      case Value::Kind::Record: {
        // A record reports an unknown field as an error, whereas a missing map key reads as null.
        const Value* f = v.record().find(name);
        if (!f) error(fmt::format("can't evaluate field {} in type {}", name, v.typeName()));
        return *f;
      }
      default:
        error(fmt::format("can't evaluate field {} in type {}", name, v.typeName()));
    }
  }

  Value applyFields(Value v, const std::vector<std::string>& fields, size_t from = 0) {
    for (size_t i = from; i < fields.size(); ++i) v = field(v, fields[i]);
    return v;
  }

  Value evalArg(const Arg& a, const Value& dot) {
    where = a.text;
    switch (a.kind) {
      case Arg::FieldChain: return applyFields(dot, a.fields);
      case Arg::Dot: return dot;
      case Arg::Variable: return applyFields(lookupVar(a.name), a.fields);
      case Arg::Literal: return a.lit;
      case Arg::SubPipe: return applyFields(evalPipe(*a.pipe, dot), a.fields);
      // A function name used as an argument is called with no arguments; to give it some, the call
      // has to be in parentheses.
      case Arg::Func: return callFunc(a.name, {}, nullptr, dot, nullptr);
    }
    return Value();
  }

  Value callFunc(const std::string& name, const std::vector<Arg>& argNodes, const Value* final,
                 const Value& dot, const Command* cmd) {
    // argNodes[0] is the function's own name, so arguments start at 1. final is the piped value
    // and goes last: {{.X | printf "%d"}} calls printf with "%d" and then .X.
    auto it = set.funcs_.find(name);
    // and/or evaluate lazily, like Go.
    if (it == set.funcs_.end() && (name == "and" || name == "or")) {
      // argNodes is empty when the name stands as a bare argument, and its size minus 1 would then
      // wrap around.
      size_t n = (argNodes.empty() ? 0 : argNodes.size() - 1) + (final ? 1 : 0);
      if (n == 0) error(fmt::format("wrong number of args for {}: want at least 1 got 0", name));
      Value v;
      for (size_t i = 1; i < argNodes.size(); ++i) {
        v = evalArg(argNodes[i], dot);
        // Stops at the operand that decides: the first falsy one for "and", the first truthy one
        // for "or". {{and .User .User.Name}} with a null .User returns that null without
        // evaluating the name. If none decides, the last operand is the result.
        if (v.truthy() == (name == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }
    Args args;
    for (size_t i = 1; i < argNodes.size(); ++i) args.push_back(evalArg(argNodes[i], dot));
    if (final) args.push_back(*final);
    where = name;
    if (it != set.funcs_.end()) {
      // A returned failure and a thrown std::exception are folded into one Result, so both end as
      // a template error that names the function.
      platform::Result<Value> r = [&]() -> platform::Result<Value> {
        try {
          return it->second(args);
        } catch (const std::exception& e) {
          return platform::fail(e.what());
        }
      }();
      if (!r) error(fmt::format("error calling {}: {}", name, r.error().message));
      return *r;
    }
    return builtin(name, args);
  }

  Value builtin(const std::string& name, const Args& a) {
    auto want = [&](size_t n) {
      if (a.size() != n) error(fmt::format("wrong number of args for {}: want {} got {}", name, n, a.size()));
    };
    if (name == "not") {
      want(1);
      return Value(!a[0].truthy());
    }
    if (name == "len") {
      want(1);
      switch (a[0].kind()) {
        // The length of a string is in bytes, not characters.
        case Value::Kind::String: return Value(int64_t(a[0].str().size()));
        case Value::Kind::List: return Value(int64_t(a[0].list().size()));
        case Value::Kind::Map: return Value(int64_t(a[0].mapValue().size()));
        case Value::Kind::Null: error("error calling len: len of nil pointer");
        default: error(fmt::format("error calling len: len of type {}", a[0].typeName()));
      }
    }
    if (name == "index") {
      if (a.empty()) error("wrong number of args for index: want at least 1 got 0");
      Value v = a[0];
      // Each further argument goes one level deeper: index .M "a" 0 takes key a and then element 0
      // of that list. With no further argument the value itself comes back.
      for (size_t i = 1; i < a.size(); ++i) {
        const Value& k = a[i];
        if (v.isList()) {
          if (!k.isInt()) error(fmt::format("error calling index: cannot index slice/array with type {}", k.typeName()));
          int64_t idx = k.asInt();
          if (idx < 0 || size_t(idx) >= v.list().size())
            error(fmt::format("error calling index: index out of range: {}", idx));
          // The element belongs to the container held in v, so it is copied out before v is
          // overwritten.
          Value n = v.list()[size_t(idx)];
          v = n;
        } else if (v.isMap()) {
          if (!k.isString()) error(fmt::format("error calling index: value has type {}; should be string", k.typeName()));
          auto it = v.mapValue().find(k.str());
          Value n = it == v.mapValue().end() ? Value() : it->second;
          v = n;
        } else if (v.isNull()) {
          error("error calling index: index of untyped nil");
        } else {
          error(fmt::format("error calling index: can't index item of type {}", v.typeName()));
        }
      }
      return v;
    }
    if (name == "slice") {
      if (a.empty()) error("wrong number of args for slice: want at least 1 got 0");
      const Value& v = a[0];
      size_t len = v.isString() ? v.str().size() : v.isList() ? v.list().size() : 0;
      if (!v.isString() && !v.isList()) error(fmt::format("error calling slice: can't slice item of type {}", v.typeName()));
      if (a.size() > 3) error("error calling slice: too many slice indexes");
      int64_t lo = 0, hi = int64_t(len);
      if (a.size() > 1) {
        if (!a[1].isInt()) error("error calling slice: cannot index slice/array with non-integer");
        lo = a[1].asInt();
      }
      if (a.size() > 2) {
        if (!a[2].isInt()) error("error calling slice: cannot index slice/array with non-integer");
        hi = a[2].asInt();
      }
      // The bounds default to the whole value, and slice "hello" 1 3 gives "el"; in strings they
      // are byte offsets. The first two tests ensure that hi is not negative when it is cast to
      // size_t.
      if (lo < 0 || hi < lo || size_t(hi) > len) error(fmt::format("error calling slice: invalid slice index: {} > {}", lo, hi));
      if (v.isString()) return Value(v.str().substr(size_t(lo), size_t(hi - lo)));
      return Value(List(v.list().begin() + lo, v.list().begin() + hi));
    }
    if (name == "print") return Value(goSprint(a));
    if (name == "println") return Value(goSprintln(a));
    if (name == "printf") {
      if (a.empty() || !a[0].isString()) error("wrong type for value; expected string");
      return Value(goSprintf(a[0].str(), Args(a.begin() + 1, a.end())));
    }
    if (name == "eq") {
      if (a.size() < 2) error("wrong number of args for eq: want at least 2");
      // True when the first argument equals one of the others, so eq .Kind "a" "b" covers two
      // tests. It stops at the first match, so an argument that cannot be compared raises an error
      // only when it comes before a match.
      for (size_t i = 1; i < a.size(); ++i)
        if (equalValues(a[0], a[i])) return Value(true);
      return Value(false);
    }
    if (name == "ne") {
      want(2);
      return Value(!equalValues(a[0], a[1]));
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      want(2);
      bool ok = false;
      int c = compareValues(a[0], a[1], ok);
      if (!ok) error(fmt::format("error calling {}: incompatible types for comparison", name));
      if (name == "lt") return Value(c < 0);
      if (name == "le") return Value(c <= 0);
      if (name == "gt") return Value(c > 0);
      return Value(c >= 0);
    }
    if (name == "html") return Value(htmlEscape(goSprint(a)));
    if (name == "js") return Value(jsStrEscape(goSprint(a)));
    if (name == "urlquery") return Value(urlQueryEscape(goSprint(a)));
    // Last resort for a name that the parser accepted but that has neither a registered function
    // nor a branch above.
    error(fmt::format("function \"{}\" not defined", name));
  }

  Value evalCommand(const Command& c, const Value& dot, const Value* final) {
    line = c.line;
    const Arg& first = c.args[0];
    if (first.kind == Arg::Func) return callFunc(first.name, c.args, final, dot, &c);
    // Only functions take arguments, and a piped value counts as one, so {{"a" | .X}} fails just
    // as {{.X "a"}} does.
    if (c.args.size() > 1 || final) {
      if (first.kind == Arg::Literal || first.kind == Arg::Dot)
        error(fmt::format("can't give argument to non-function {}", first.text));
      error(fmt::format("{} has arguments but cannot be invoked as function", first.text));
    }
    return evalArg(first, dot);
  }

  Value evalPipe(const Pipe& p, const Value& dot) {
    Value v;
    bool have = false;
    for (const auto& c : p.cmds) {
      // The previous result is passed by pointer and is overwritten only after evalCommand has
      // returned the new one.
      v = evalCommand(c, dot, have ? &v : nullptr);
      have = true;
    }
    // Every declared name gets the same final value, which is also returned, so {{if $x := .A}}
    // can test what it has just declared.
    for (const auto& name : p.decl) setVar(name, v, p.assign);
    return v;
  }

  Flow walkList(const NodeList& list, const Value& dot) {
    for (const auto& n : list) {
      Flow f = walk(*n, dot);
      // Break and continue skip the rest of this list and go up to the caller.
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Node& n, const Value& dot) {
    line = n.line;
    switch (n.kind) {
      case Node::Text:
        tr.literal(n.text, out);
        return Flow::Normal;
      case Node::Action: {
        Value v = evalPipe(n.pipe, dot);
        // A pipeline that declares or assigns prints nothing. Escaping depends on what was written
        // before, so text and values must reach tr in the order of the output.
        if (n.pipe.decl.empty()) tr.value(v, out);
        return Flow::Normal;
      }
      case Node::If:
      case Node::With: {
        // The mark is taken before the pipeline runs, so a variable declared in the clause is
        // visible in both branches and removed after them.
        size_t mark = vars.size();
        Value v = evalPipe(n.pipe, dot);
        Flow f = Flow::Normal;
        if (v.truthy()) {
          // with makes its value the new dot for the body; the else list keeps the old one.
          f = walkList(n.list, n.kind == Node::With ? v : dot);
        } else {
          f = walkList(n.elseList, dot);
        }
        vars.resize(mark);
        return f;
      }
      case Node::Range: {
        size_t mark = vars.size();
        // The copy loses its names because evalPipe would bind them to the whole collection. The
        // lambda below binds them for each element instead.
        Pipe p = n.pipe;
        std::vector<std::string> decl = p.decl;
        p.decl.clear();
        Value v = evalPipe(p, dot);
        auto body = [&](const Value& key, const Value& elem) -> bool {
          // A single name receives the element, two names receive key and element. Cutting back to
          // m2 drops them along with anything declared in the body, so each round starts with the
          // same variables. Only a break returns false; continue moves on like a normal end.
          size_t m2 = vars.size();
          if (decl.size() == 1) vars.emplace_back(decl[0], elem);
          if (decl.size() == 2) {
            vars.emplace_back(decl[0], key);
            vars.emplace_back(decl[1], elem);
          }
          Flow f = walkList(n.list, elem);
          vars.resize(m2);
          return f != Flow::Break;
        };
        bool any = false;
        switch (v.kind()) {
          // Null gives no rounds and takes the else list, like an empty list or map.
          case Value::Kind::Null: break;
          case Value::Kind::List: {
            const List& l = v.list();
            for (size_t i = 0; i < l.size(); ++i) {
              any = true;
              if (!body(Value(int64_t(i)), l[i])) break;
            }
            break;
          }
          case Value::Kind::Map:
            for (const auto& [k, e] : v.mapValue()) {
              any = true;
              if (!body(Value(k), e)) break;
            }
            break;
          case Value::Kind::Int:
            // An integer n counts from 0 to n - 1, with key and element the same: 3 gives 0, 1, 2.
            // Zero or a negative number gives no rounds.
            for (int64_t i = 0; i < v.asInt(); ++i) {
              any = true;
              if (!body(Value(i), Value(i))) break;
            }
            break;
          default:
            error(fmt::format("range can't iterate over {}", v.print()));
        }
        Flow f = Flow::Normal;
        if (!any) f = walkList(n.elseList, dot);
        vars.resize(mark);
        return f == Flow::Break || f == Flow::Continue ? Flow::Normal : f;
      }
      case Node::Call: {
        // A call without an argument hands over null as the data, not the caller's dot.
        Value arg = n.hasPipe ? evalPipe(n.pipe, dot) : Value();
        call(n.text, arg);
        return Flow::Normal;
      }
      case Node::Break: return Flow::Break;
      case Node::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  void call(const std::string& name, const Value& data) {
    auto it = set.templates_.find(name);
    if (it == set.templates_.end()) error(fmt::format("template \"{}\" not defined", name));
    // A template may call itself, so the limit turns endless recursion into an error at the 1001st
    // nested call.
    if (++depth > 1000) error("exceeded maximum template depth (1000)");
    const Template* saved = cur;
    // The callee sees none of the caller's variables, only $ bound to its own data. The explicit
    // clear is needed because a moved-from vector has unspecified contents.
    auto savedVars = std::move(vars);
    vars.clear();
    vars.emplace_back("$", data);
    cur = it->second.get();
    walkList(cur->root, data);
    // An error skips these restoring lines, so cur still names the failing template when execute
    // builds its message. The Exec is discarded after that.
    cur = saved;
    vars = std::move(savedVars);
    --depth;
  }
};

platform::Result<void> Set::execute(std::string& out, std::string_view name, const Value& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end())
    return platform::fail(fmt::format("template: no template \"{}\" in set \"{}\"", name, name_));
  // Output is appended to out. When the run fails, the text written up to that point stays there,
  // and the caller has to deal with it.
  Exec ex(*this, out);
  try {
    ex.call(std::string(name), data);
    // Called once, after the outermost template. A nested one may end in the middle of a tag that
    // its caller continues, so a held "<" must not be flushed there.
    ex.tr.finish(out);
  } catch (const ExecError& e) {
    const Template* t = ex.cur ? ex.cur : it->second.get();
    return platform::fail(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", t->file, ex.line,
                                      t->name, ex.where, e.msg));
  }
  return {};
}

platform::Result<std::string> Set::render(std::string_view name, const Value& data) const {
  // Rendering into a local string means that a failure returns just the error, without a partial
  // page.
  std::string out;
  auto r = execute(out, name, data);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace platform::view
