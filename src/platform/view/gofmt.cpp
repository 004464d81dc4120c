/*
 * Formats template values by Go's printf rules, building the text in std::string. goSprintf walks
 * the format once: literal runs are copied, and the flags, width and precision of each directive
 * are gathered in a Spec that fmtValue dispatches first by the value's kind and then by verb.
 * Scalar results finish in pad, where the width is applied, while lists, maps and records recurse
 * with the same Spec. A verb that does not fit a value becomes a marker in the output instead of a
 * failure. goSprint and goSprintln use no Spec and join the values' own print() text.
 */
#include "platform/view/gofmt.h"

#include <cstdint>

#include "platform/view/utf8.h"

namespace platform::view {

namespace {

// One parsed directive. A width or prec of -1 means it was not given, which is different from an
// explicit 0.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Widths count code points, not bytes: "é" takes two bytes but fills one column. The loop needs
// decodeUTF8 to return a length of at least 1 for non-empty input.
size_t runeCount(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    i += decodeUTF8(s.substr(i)).second;
    ++n;
  }
  return n;
}

// The cut falls between whole characters: "héllo" with prec 2 gives "hé", which is three bytes.
// Text shorter than prec comes back whole.
std::string truncateRunes(std::string_view s, int prec) {
  size_t i = 0;
  int n = 0;
  while (i < s.size() && n < prec) {
    i += decodeUTF8(s.substr(i)).second;
    ++n;
  }
  return std::string(s.substr(0, i));
}

// Pads s to the width; numbers padded with zeros put them after the sign.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  // The width is a minimum, so longer text is never cut here.
  if (sp.width < 0) return s;
  size_t n = runeCount(s);
  if (n >= size_t(sp.width)) return s;
  size_t fill = size_t(sp.width) - n;
  // Left-justified text is filled with spaces whatever the zero flag says, since zeros on the
  // right would change a number.
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign and a 0x prefix. %#08x of -255 arrives as "-0xff", at moves to 1 and
    // then to 3, and three zeros make it "-0x000ff".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    s.insert(at, fill, '0');
    return s;
  }
  if (sp.zero && !numeric) return std::string(fill, '0') + s;
  return std::string(fill, ' ') + s;
}

// Null has no type to name, so %d of null gives %!d(<nil>) without the "type=" part.
std::string badVerb(char verb, const Value& v) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (v.isNull()) {
    out += "<nil>";
  } else {
    out += v.typeName();
    out += '=';
    out += v.print();
  }
  return out + ')';
}

// Digits come out lowest first, so each goes in at the front. Zero is answered early because the
// loop would return an empty string for it. base must lie between 2 and 16, the size of the digit
// table.
std::string intDigits(uint64_t u, int base, bool upper) {
  if (u == 0) return "0";
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (u) {
    s.insert(s.begin(), dig[u % unsigned(base)]);
    u /= unsigned(base);
  }
  return s;
}

std::string fmtInt(int64_t v, const Spec& sp) {
  bool neg = v < 0;
  // Negating in unsigned arithmetic also covers the lowest int64, whose magnitude
  // 9223372036854775808 does not fit the signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  std::string digits;
  std::string prefix;
  switch (sp.verb) {
    case 'd': case 'v': digits = intDigits(u, 10, false); break;
    case 'b': digits = intDigits(u, 2, false); if (sp.sharp) prefix = "0b"; break;
    case 'o': digits = intDigits(u, 8, false); if (sp.sharp) prefix = "0"; break;
    case 'O': digits = intDigits(u, 8, false); prefix = "0o"; break;
    case 'x': digits = intDigits(u, 16, false); if (sp.sharp) prefix = "0x"; break;
    case 'X': digits = intDigits(u, 16, true); if (sp.sharp) prefix = "0X"; break;
  }
  // Precision is a minimum number of digits, filled up before the sign and prefix are attached:
  // %.3d of -5 gives "-005". With precision 0 the value 0 has no digits at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && u == 0) digits.clear();
    if (int(digits.size()) < sp.prec) digits.insert(0, size_t(sp.prec) - digits.size(), '0');
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  Spec p = sp;
  // A precision switches zero padding off, so %08.3d of 5 gives five spaces and "005".
  if (sp.prec >= 0) p.zero = false;
  return pad(sign + prefix + digits, p, true);
}

std::string fmtFloat(double d, const Spec& sp) {
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if (verb == 'F') verb = 'f';
  int prec = sp.prec;
  if (prec < 0 && (verb == 'e' || verb == 'E' || verb == 'f')) prec = 6;
  std::string s = formatGoFloat(d, verb, prec);
  if (s[0] != '-' && s[0] != '+') {
    if (sp.plus) s = "+" + s;
    else if (sp.space) s = " " + s;
  } else if (s == "+Inf" && !sp.plus) {
    s = sp.space ? " Inf" : "+Inf";
  }
  Spec p = sp;
  // Zeros before an infinity would read as digits, so its padding falls back to spaces.
  if (s.find("Inf") != std::string::npos || s == "NaN") p.zero = false;
  return pad(s, p, true);
}

std::string fmtString(const std::string& s, const Spec& sp) {
  switch (sp.verb) {
    case 's': case 'v':
      return pad(sp.prec >= 0 ? truncateRunes(s, sp.prec) : s, sp, false);
    case 'q': {
      std::string in = sp.prec >= 0 ? truncateRunes(s, sp.prec) : s;
      // %#q prefers a raw backquoted string. That form has no escapes, so text with a backquote or
      // a control character other than tab falls back to goQuote.
      if (sp.sharp && in.find('`') == std::string::npos) {
        bool printable = true;
        for (unsigned char c : in)
          if (c < 0x20 && c != '\t') printable = false;
        if (printable) return pad("`" + in + "`", sp, false);
      }
      return pad(goQuote(in), sp, false);
    }
    case 'x': case 'X': {
      // Here precision limits the input bytes, not the runes, and applies before the conversion:
      // %.2x of "abc" gives "6162".
      std::string in = sp.prec >= 0 ? s.substr(0, size_t(sp.prec)) : s;
      const char* dig = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      std::string out;
      for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // With the space flag "ab" gives "61 62". Adding # prefixes each byte, "0x61 0x62", while
        // # alone prefixes the run once, "0x6162".
        if (sp.space && i > 0) out += ' ';
        if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'X' ? "0X" : "0x";
        out += dig[c >> 4];
        out += dig[c & 15];
      }
      return pad(out, sp, false);
    }
  }
  return {};
}

std::string fmtValue(const Value& v, const Spec& sp);

// The Spec goes down to each element, so width and verb act per item: %3d of a list of 1 and 2
// gives "[  1   2]". An element that does not suit the verb gets its own marker inside the
// brackets.
std::string fmtComposite(const Value& v, const Spec& sp) {
  std::string out;
  if (v.isList()) {
    out = "[";
    bool first = true;
    for (const auto& it : v.list()) {
      if (!first) out += ' ';
      first = false;
      out += fmtValue(it, sp);
    }
    out += "]";
    return out;
  }
  if (v.isMap()) {
    out = "map[";
    bool first = true;
    for (const auto& [k, it] : v.mapValue()) {
      if (!first) out += ' ';
      first = false;
      out += fmtValue(Value(k), sp);
      out += ':';
      out += fmtValue(it, sp);
    }
    return out + "]";
  }
  out = "{";
  bool first = true;
  for (const auto& f : v.record().fields) {
    if (!first) out += ' ';
    first = false;
    if (sp.plus && sp.verb == 'v') {
      out += f.name;
      out += ':';
    }
    out += fmtValue(f.value, sp);
  }
  return out + "}";
}

// The verbs are checked here because the formatters below do not report a wrong one: fmtInt would
// return bare padding and fmtString an empty string. A new verb needs a case both here and in its
// formatter.
std::string fmtValue(const Value& v, const Spec& sp) {
  char verb = sp.verb;
  switch (v.kind()) {
    case Value::Kind::Null:
      if (verb == 'v') return pad("<nil>", sp, false);
      return badVerb(verb, v);
    case Value::Kind::Bool:
      if (verb == 't' || verb == 'v') return pad(v.asBool() ? "true" : "false", sp, false);
      return badVerb(verb, v);
    case Value::Kind::Int: {
      int64_t i = v.asInt();
      switch (verb) {
        case 'd': case 'v': case 'b': case 'o': case 'O': case 'x': case 'X':
          return fmtInt(i, sp);
        case 'c': {
          std::string s;
          // Values outside 0 to 0x10FFFF are replaced before the cast to char32_t, which would
          // otherwise wrap a large integer into an unrelated character.
          appendUTF8(s, (i < 0 || i > 0x10FFFF) ? kBadRune : char32_t(i));
          return pad(s, sp, false);
        }
        case 'q': {
          std::string s;
          appendUTF8(s, (i < 0 || i > 0x10FFFF) ? kBadRune : char32_t(i));
          std::string q = goQuote(s);
          return pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
        }
        case 'U': {
          std::string h = intDigits(uint64_t(i), 16, true);
          while (h.size() < 4) h.insert(h.begin(), '0');
          return pad("U+" + h, sp, false);
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          return badVerb(verb, v);
      }
      return badVerb(verb, v);
    }
    case Value::Kind::Float:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          return fmtFloat(v.asFloat(), sp);
      }
      return badVerb(verb, v);
    case Value::Kind::String:
      switch (verb) {
        case 's': case 'v': case 'q': case 'x': case 'X':
          return fmtString(v.str(), sp);
      }
      return badVerb(verb, v);
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Record:
      return fmtComposite(v, sp);
  }
  return badVerb(verb, v);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string goQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = decodeUTF8(s.substr(i));
    // The length test tells an undecodable byte, written as \x and two digits, from a kBadRune
    // that is spelled out in the text with more bytes and is copied as it is.
    if (cp == kBadRune && len == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

std::string goSprintf(std::string_view f, const std::vector<Value>& args) {
  std::string out;
  // argNum is the next operand to use. Star widths, star precisions and verbs each advance it, and
  // an index such as %[2]d moves it. reordered stays set once a bracket has been seen anywhere in
  // the format.
  size_t argNum = 0;
  bool reordered = false;
  bool goodArgNum = true;
  size_t i = 0;
  const size_t n = f.size();

  // Parses "[k]" at i; sets argNum to k-1.
  auto argIndex = [&]() {
    // Does nothing unless a bracket opens here, so it can be tried before the width, the precision
    // and the verb. %[2]*[1]d with operands 12 and 5 takes 5 as the width and prints 12.
    if (i >= n || f[i] != '[') return;
    reordered = true;
    size_t j = i + 1;
    int k = 0;
    bool ok = false;
    while (j < n && isDigit(f[j])) {
      k = k * 10 + (f[j] - '0');
      // The cap keeps a long run of digits from overflowing int.
      if (k > 1000000) k = 1000000;
      ++j;
      ok = true;
    }
    if (j >= n || f[j] != ']') {
      // No closing bracket: Go reports a bad index and resumes after "[".
      goodArgNum = false;
      i = i + 1;
      return;
    }
    if (!ok || k < 1 || size_t(k) > args.size()) {
      goodArgNum = false;
    } else {
      argNum = size_t(k - 1);
    }
    i = j + 1;
  };

  while (i < n) {
    size_t start = i;
    while (i < n && f[i] != '%') ++i;
    out.append(f.substr(start, i - start));
    if (i >= n) break;
    ++i;  // skip %
    Spec sp;
    // A bad index spoils only its own directive; the next one starts fresh.
    goodArgNum = true;
    // flags
    for (; i < n; ++i) {
      char c = f[i];
      if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == '+') sp.plus = true;
      else if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == ' ') sp.space = true;
      else break;
    }
    argIndex();
    // width
    if (i < n && f[i] == '*') {
      ++i;
      // A star takes the next operand as the width, and a negative one means left-justify: -5 sets
      // minus and width 5. A missing or non-integer operand leaves the width unset but still uses
      // up its place.
      if (argNum < args.size() && args[argNum].isInt()) {
        int64_t w = args[argNum].asInt();
        if (w < 0) {
          sp.minus = true;
          sp.zero = false;
          // The most negative value has no positive twin: it is too wide anyway.
          w = w < -1000000 ? 1000001 : -w;
        }
        if (w > 1000000) { out += "%!(BADWIDTH)"; w = -1; }
        sp.width = int(w);
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argNum;
    } else {
      int w = -1;
      while (i < n && isDigit(f[i])) {
        w = (w < 0 ? 0 : w) * 10 + (f[i] - '0');
        if (w > 1000000) w = 1000000;
        ++i;
      }
      sp.width = w;
    }
    // precision
    if (i < n && f[i] == '.') {
      ++i;
      argIndex();
      if (i < n && f[i] == '*') {
        ++i;
        if (argNum < args.size() && args[argNum].isInt()) {
          int64_t p = args[argNum].asInt();
          // A negative star precision counts as not given.
          if (p < 0) p = -1;
          if (p > 1000000) { out += "%!(BADPREC)"; p = -1; }
          sp.prec = int(p);
        } else {
          out += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        // A dot without digits means precision 0, so %.f prints no decimals.
        int p = 0;
        while (i < n && isDigit(f[i])) {
          p = p * 10 + (f[i] - '0');
          if (p > 1000000) p = 1000000;
          ++i;
        }
        sp.prec = p;
      }
    }
    argIndex();
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is read as a whole rune, so a multi-byte character appears intact in the error
    // marker.
    auto [verbRune, vlen] = decodeUTF8(f.substr(i));
    std::string verbText(f.substr(i, vlen));
    i += vlen;
    // %% uses no operand and is answered before the index and operand checks, so it also works
    // with an empty argument list.
    if (verbRune == '%') {
      out += '%';
      continue;
    }
    if (!goodArgNum) {
      out += "%!" + verbText + "(BADINDEX)";
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!" + verbText + "(MISSING)";
      continue;
    }
    const Value& arg = args[argNum++];
    if (vlen != 1) {
      std::string m = "%!" + verbText + "(";
      m += arg.isNull() ? "<nil>" : arg.typeName() + "=" + arg.print();
      out += m + ")";
      continue;
    }
    sp.verb = verbText[0];
    out += fmtValue(arg, sp);
  }
  // After an explicit index, operands may be left out on purpose, so leftovers are reported only
  // for formats without one.
  if (!reordered && argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      if (args[k].isNull()) {
        out += "<nil>";
      } else {
        out += args[k].typeName();
        out += '=';
        out += args[k].print();
      }
    }
    out += ')';
  }
  return out;
}

std::string goSprint(const std::vector<Value>& args) {
  std::string out;
  bool prevString = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool isStr = args[k].isString();
    // The values 1, 2, "a", 3 give "1 2a3": a string on either side suppresses the space.
    if (k > 0 && !isStr && !prevString) out += ' ';
    out += args[k].print();
    prevString = isStr;
  }
  return out;
}

std::string goSprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    out += args[k].print();
  }
  return out + "\n";
}

}  // namespace platform::view
