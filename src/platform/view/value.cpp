/*
 * Renders dynamic values as text in two styles, Go's default printing and JSON, both of which walk
 * lists, maps and records recursively. The switches rely on kind(), which is the variant's index,
 * so the enum and the variant must list their kinds in the same order. Floats go through
 * std::to_chars and are then reshaped to Go's layout, while strings bound for JSON pass through
 * decodeUTF8 so that malformed bytes get replaced. One float that JSON cannot express fails the
 * whole encoding, which toJSON reports as nullopt and json turns into null.
 */
#include "platform/view/value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/view/utf8.h"

namespace platform::view {

// Searches by name, not by jsonName, and returns the first match if a name was added twice. The
// pointer leads into fields, so a later add may leave it dangling.
const Value* Record::find(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

Record& Record::add(std::string name, Value v) {
  // The copy must be taken before name is moved from in the next statement.
  std::string j = name;
  fields.push_back(Field{std::move(name), std::move(j), std::move(v)});
  return *this;
}

Record& Record::add(std::string name, std::string jsonName, Value v) {
  fields.push_back(Field{std::move(name), std::move(jsonName), std::move(v)});
  return *this;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return asBool();
    case Kind::Int: return asInt() != 0;
    // NaN compares unequal to 0 and so counts as true, while -0.0 counts as false.
    case Kind::Float: return asFloat() != 0;
    case Kind::String: return !str().empty();
    case Kind::List: return !list().empty();
    case Kind::Map: return !mapValue().empty();
    case Kind::Record: return true;
  }
  return false;
}

std::string Value::typeName() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Record: return "struct";
  }
  return "?";
}

std::string Value::print() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return asBool() ? "true" : "false";
    case Kind::Int: return std::to_string(asInt());
    case Kind::Float: return formatGoFloat(asFloat());
    case Kind::String: return str();
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : list()) {
        if (!first) out += ' ';
        first = false;
        out += v.print();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      // The map is ordered by key, so equal maps print alike: {b: 2, a: 1} gives map[a:1 b:2].
      for (const auto& [k, v] : mapValue()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += v.print();
      }
      return out + "]";
    }
    case Kind::Record: {
      std::string out = "{";
      bool first = true;
      // Only the values are printed, without field names, as in {1 x}.
      for (const auto& f : record().fields) {
        if (!first) out += ' ';
        first = false;
        out += f.value.print();
      }
      return out + "}";
    }
  }
  return "";
}

namespace {

// Shortest round-trip digits of |d| and the exponent of the first digit.
void shortestDigits(double d, std::string& digits, int& exp10) {
  // The shortest scientific form has at most 17 digits, a point and an exponent, so it fits
  // easily.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // For 1234.5 the buffer holds 1.2345e+03, which gives digits "12345" and exp10 3; atoi accepts
  // the plus sign.
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Pads the exponent to two digits as Go does: 7 gives e+07, -12 gives e-12.
std::string expSuffix(int exp10) {
  std::string out = exp10 < 0 ? "e-" : "e+";
  int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

bool jsonFloat(double d, std::string& out) {
  if (!std::isfinite(d)) return false;
  double a = std::fabs(d);
  char buf[400];
  // These are the bounds at which Go's JSON encoder switches to exponent form. Zero is kept out of
  // the test, since it is below 1e-6 but must print as 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes e-07 as e-7.
    auto e = s.find('e');
    // s[e + 2] is the first exponent digit, after the sign. Only small numbers can have a zero
    // there, because positive exponents start at 21.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

// Appends to out while it walks, so after a false return out holds a broken fragment that the
// caller must discard, as toJSON does.
bool jsonInto(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return true;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return true;
    case Value::Kind::Int: out += std::to_string(v.asInt()); return true;
    case Value::Kind::Float: return jsonFloat(v.asFloat(), out);
    case Value::Kind::String: out += jsonString(v.str()); return true;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& it : v.list()) {
        if (!first) out += ',';
        first = false;
        if (!jsonInto(it, out)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, it] : v.mapValue()) {
        if (!first) out += ',';
        first = false;
        out += jsonString(k);
        out += ':';
        if (!jsonInto(it, out)) return false;
      }
      out += '}';
      return true;
    }
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& f : v.record().fields) {
        // Skipped before the comma is written, so a hidden field leaves no stray comma, even when
        // it comes first.
        if (f.jsonName == "-") continue;
        if (!first) out += ',';
        first = false;
        out += jsonString(f.jsonName);
        out += ':';
        if (!jsonInto(f.value, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> Value::toJSON() const {
  std::string out;
  if (!jsonInto(*this, out)) return std::nullopt;
  return out;
}

std::string Value::json() const { return toJSON().value_or("null"); }

// For g and G, prec counts significant digits; for e, E and f it counts digits after the point. A
// negative prec asks for the shortest text that reads back as the same number. Any verb other than
// g, G, e and E is formatted as f.
std::string formatGoFloat(double d, char verb, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The sign is kept apart and the digits are made from fabs(d); signbit also catches negative
  // zero, which prints as -0.
  std::string sign = std::signbit(d) ? "-" : "";
  char buf[512];
  if (verb == 'g' || verb == 'G') {
    std::string digits;
    int exp10 = 0;
    if (prec < 0) {
      shortestDigits(d, digits, exp10);
    } else {
      // Scientific precision in to_chars leaves out the digit before the point, hence prec - 1
      // below; a prec of 0 is raised to 1 so that this cannot go negative.
      if (prec == 0) prec = 1;
      auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific,
                             prec - 1);
      std::string_view s(buf, r.ptr - buf);
      auto e = s.find('e');
      for (char c : s.substr(0, e))
        if (c != '.') digits += c;
      exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    if (d == 0) exp10 = 0;
    int eprec = prec < 0 ? 6 : prec;
    if (prec >= 0 && eprec > int(digits.size()) && int(digits.size()) >= exp10 + 1)
      eprec = int(digits.size());
    std::string out = sign;
    // With the shortest form the limit is 6: 123456 has exp10 5 and stays plain, while 1000000 has
    // exp10 6 and becomes 1e+06.
    if (exp10 < -4 || exp10 >= eprec) {
      out += digits[0];
      if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
      }
      std::string suf = expSuffix(exp10);
      if (verb == 'G') suf[0] = 'E';
      return out + suf;
    }
    // The digits are placed around the point by exp10. 0.00012 has digits "12" and exp10 -4, so
    // three zeros follow "0."; 12000 has "12" and 4, so three zeros are appended; 12.5 has "125"
    // and 1, so the point goes after the second digit.
    if (exp10 < 0) {
      out += "0.";
      out.append(size_t(-exp10 - 1), '0');
      out += digits;
    } else if (int(digits.size()) <= exp10 + 1) {
      out += digits;
      out.append(size_t(exp10 + 1 - int(digits.size())), '0');
    } else {
      out += digits.substr(0, size_t(exp10 + 1));
      out += '.';
      out += digits.substr(size_t(exp10 + 1));
    }
    return out;
  }
  if (verb == 'e' || verb == 'E') {
    std::to_chars_result r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(d),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, std::fabs(d),
                                                      std::chars_format::scientific, prec);
    std::string s(buf, r.ptr);
    if (verb == 'E')
      for (auto& c : s)
        if (c == 'e') c = 'E';
    return sign + s;
  }
  // 'f'
  std::to_chars_result r =
      prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::fixed)
               : std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::fixed, prec);
  return sign + std::string(buf, r.ptr);
}

std::string jsonString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUTF8(s.substr(i));
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied unchanged.
    if (cp == kBadRune && len == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028) {
      // Valid inside JSON strings, but older JavaScript treats both separators as line ends, which
      // would break a string literal.
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Bytes are replaced one by one, so a cut-off sequence E2 82 becomes two U+FFFD. Each takes three
// bytes, so the result can outgrow the reserved size.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = decodeUTF8(s.substr(i));
    if (cp == kBadRune && len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace platform::view
