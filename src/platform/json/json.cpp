/*
 * Writes JSON trees as text in the form Go's encoder uses, parses text into a tree, and reads
 * typed fields out of a parsed object. Both tree types and both layouts go through one recursive
 * writer, with strings and floats handled by their own helpers. Parse turns the library's
 * exceptions into error results. Fields is used as a chain of get calls followed by result();
 * nested readers share one State, which keeps the first error found at any depth. A Fields object
 * points into the tree it was given, so the tree must outlive it.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The longest values, such as -9223372036854775808, take 20 characters, so the buffer is large
// enough and the error code of to_chars needs no check.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Uses the shortest digits that read back as the same double. JSON has no infinity or NaN, so
// those become null.
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  // Plain notation is used from 1e-6 up to just below 1e21, and for zero, which must be excluded
  // here because it is below 1e-6 too.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = r.ptr - buf;
  // Go writes a negative one-digit exponent without the padding zero: e-07 -> e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-7 the buffer holds "1e-07": the 7 moves over the 0 and the length drops to 4.
    // Exponents such as e-10 or e+21 do not match the test and stay as they are.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

struct Indent {
  std::string_view prefix;
  std::string_view indent;
};

// Starts a new line for the given depth. ind must not be null; the writer calls this only when
// indenting. The first line of a document gets no prefix, since the prefix follows a line break.
void newline(std::string& out, const Indent* ind, int depth) {
  out += '\n';
  out.append(ind->prefix);
  for (int i = 0; i < depth; ++i) out.append(ind->indent);
}

// Appends v to out and recurses into arrays and objects, so the stack depth follows the nesting. A
// null ind means compact output. Members come in the iteration order of the tree type.
template <class J>
void writeValue(std::string& out, const J& v, const Indent* ind, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      appendInt(out, v.template get<std::int64_t>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would come out
    // negative there.
    case value_t::number_unsigned:
      appendUint(out, v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      appendFloat(out, v.template get<double>());
      return;
    case value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary: {
      // Go writes byte slices as standard base64.
      const auto& bin = v.get_binary();
      out += '"';
      out += crypto::base64StdEncode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      out += '"';
      return;
    }
    case value_t::array: {
      out += '[';
      // An empty array stays "[]" even when indenting, with no line break inside; empty objects
      // are treated the same way.
      if (v.empty()) {
        out += ']';
        return;
      }
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (ind) newline(out, ind, depth + 1);
        writeValue(out, e, ind, depth + 1);
      }
      // The closing bracket stands at the depth of the array itself, one level less than its
      // elements.
      if (ind) newline(out, ind, depth);
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      if (v.empty()) {
        out += '}';
        return;
      }
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (ind) newline(out, ind, depth + 1);
        AppendString(out, it.key());
        out += ind ? ": " : ":";
        writeValue(out, it.value(), ind, depth + 1);
      }
      if (ind) newline(out, ind, depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string marshal(const J& v, const Indent* ind) {
  std::string out;
  writeValue(out, v, ind, 0);
  return out;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Two fixed zeros suffice because b is below 0x80 here: '<' is 0x3C and gives the digits
          // 3 and c.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s, i);
    // The size tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
    // copied unchanged. Each bad byte gets its own replacement.
    if (d.rune == text::kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals (JSONP).
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += d.size;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

// Gives a number the same text it would have inside a document, including "null" for infinity and
// NaN.
std::string FormatFloat(double v) {
  std::string out;
  appendFloat(out, v);
  return out;
}

std::string Marshal(const Json& v) { return marshal(v, nullptr); }
std::string Marshal(const OrderedJson& v) { return marshal(v, nullptr); }

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  Indent ind{prefix, indent};
  return marshal(v, &ind);
}
std::string MarshalIndent(const OrderedJson& v, std::string_view prefix, std::string_view indent) {
  Indent ind{prefix, indent};
  return marshal(v, &ind);
}

Result<OrderedJson> Parse(std::string_view text) {
  // Declared outside the block because text may become a view of it and is used until the function
  // returns.
  std::string repaired;
  if (!text::ValidUTF8(text)) {
    // The library rejects invalid UTF-8, so it is repaired first. Offsets in the messages below
    // then count bytes of the repaired text.
    repaired = text::RepairUTF8(text);
    text = repaired;
  }
  try {
    return OrderedJson::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's text names its own exception classes; errors here may reach a
    // visitor, so they are worded plainly, as Go's decoder words them.
    if (e.byte == 0 || e.byte > text.size()) return fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(text[e.byte - 1]);
    std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
    return fail(fmt::format("invalid character '{}' at offset {}", shown, e.byte - 1));
  } catch (const std::exception&) {
    return fail("invalid JSON");
  }
}

// ---- Fields ----

namespace {
const char* jsonTypeName(const OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    // Covers the signed, unsigned and floating kinds, which JSON text does not tell apart.
    default: return "number";
  }
}

// The kind of value a Go type name stands for, as TypeError names it.
std::string_view wantedKind(std::string_view goType) {
  if (goType == "string") return "string";
  if (goType == "int" || goType == "int64") return "integer";
  if (goType == "float64") return "number";
  if (goType == "bool" || goType == "*bool") return "boolean";
  if (goType == "[]string") return "string_list";
  if (goType == "[]int64") return "integer_list";
  return "object";
}

}  // namespace

// The outermost reader creates the State. path is the type name used in messages, and the field
// prefix starts empty.
Fields::Fields(const OrderedJson& v, std::string path) : Fields(v, std::move(path), "", std::make_shared<State>()) {}

// field is the dotted prefix with its final dot, such as "address.", so names can be appended
// directly. A null value records no error and is read like an object without fields; any other
// non-object is an error.
Fields::Fields(const OrderedJson& v, std::string path, std::string field, std::shared_ptr<State> st)
    : path_(std::move(path)), field_(std::move(field)), st_(std::move(st)) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null() && !st_->err) {
    st_->err = Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into value " + path_ +
                     " of type object");
    // The error concerns the object itself, so the final dot is cut off: "address." becomes
    // "address".
    st_->type = TypeError{field_.empty() ? field_ : field_.substr(0, field_.size() - 1), "object"};
  }
}

// An exact name wins over one that differs in case, wherever it stands: for "id" in
// {"id":1,"ID":2} the result is 1. Among several names that match only by case folding, the last
// one wins. That is why the loop does not stop early.
const OrderedJson* Fields::find(std::string_view name) const {
  if (!obj_) return nullptr;
  const OrderedJson* exact = nullptr;
  const OrderedJson* folded = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    const std::string& k = it.key();
    if (k == name) exact = &it.value();
    else if (text::EqualFold(k, name)) folded = &it.value();
  }
  return exact ? exact : folded;
}

bool Fields::present(std::string_view name) const {
  const OrderedJson* v = find(name);
  return v && !v->is_null();
}

// Keeps the first error only; later ones are ignored. Reading 3.5 as an int field "age" of "User"
// gives "cannot unmarshal number 3.5 into field User.age of type int" and the kind "integer".
// Strings are named by type without their content. A given kind replaces the one derived from
// want.
void Fields::typeError(std::string_view name, const OrderedJson& v, std::string_view want, std::string_view kind) {
  if (st_->err) return;
  std::string what = jsonTypeName(v);
  if (v.is_number()) what += " " + v.dump();
  st_->err = Error("json: cannot unmarshal " + what + " into field " + path_ + "." + std::string(name) +
                   " of type " + std::string(want));
  st_->type = TypeError{field_ + std::string(name), std::string(kind.empty() ? wantedKind(want) : kind)};
}

// A missing, null or mismatched value leaves out as it was, so callers can set defaults
// beforehand. The chain continues after an error, which shows up in result().
Fields& Fields::get(std::string_view name, std::string& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    if (v->is_string()) out = v->get<std::string>();
    else typeError(name, *v, "string");
  }
  return *this;
}

namespace {
// Fractions and numbers in floating form, even 3.0, are refused, and out is then untouched.
bool toInt64(const OrderedJson& v, std::int64_t& out) {
  // The library's integer test is true for unsigned values as well, so they are excluded here and
  // get the range check below: 9223372036854775808 is one too large and fails.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}
}  // namespace

// Accepts "42" and 42 alike and stores "42" for both. Other numbers and types are reported as a
// mismatch with string.
Fields& Fields::getTextOrInteger(std::string_view name, std::string& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    std::int64_t x = 0;
    if (v->is_string()) out = v->get<std::string>();
    else if (toInt64(*v, x)) out = std::to_string(x);
    else typeError(name, *v, "string");
  }
  return *this;
}

Fields& Fields::get(std::string_view name, std::int64_t& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    if (!toInt64(*v, out)) typeError(name, *v, "int64");
  }
  return *this;
}

Fields& Fields::get(std::string_view name, int& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    std::int64_t x = 0;
    // Checked in 64 bits before narrowing, so a value outside the range of int is reported as a
    // type error instead of being cut to a wrong number.
    if (toInt64(*v, x) && x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max())
      out = static_cast<int>(x);
    else
      typeError(name, *v, "int");
  }
  return *this;
}

Fields& Fields::get(std::string_view name, bool& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    if (v->is_boolean()) out = v->get<bool>();
    else typeError(name, *v, "bool");
  }
  return *this;
}

Fields& Fields::get(std::string_view name, double& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    // Integers are accepted too, but beyond 2^53 they may be rounded to the nearest double.
    if (v->is_number()) out = v->get<double>();
    else typeError(name, *v, "float64");
  }
  return *this;
}

// Unlike the other readers, null has an effect here: it clears out, while a missing field leaves
// it alone. A caller can thus tell "set to null" from "not sent" by giving out a value first.
Fields& Fields::get(std::string_view name, std::optional<bool>& out) {
  if (const OrderedJson* v = find(name); v) {
    if (v->is_null()) out.reset();
    else if (v->is_boolean()) out = v->get<bool>();
    else typeError(name, *v, "*bool");
  }
  return *this;
}

Fields& Fields::get(std::string_view name, std::vector<std::string>& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    if (!v->is_array()) {
      typeError(name, *v, "[]string");
      return *this;
    }
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_string()) list.push_back(e.get<std::string>());
      else if (e.is_null()) list.emplace_back();
      else typeError(name, e, "string", "string_list");
    }
    out = std::move(list);
  }
  return *this;
}

Fields& Fields::get(std::string_view name, std::vector<std::int64_t>& out) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    if (!v->is_array()) {
      typeError(name, *v, "[]int64");
      return *this;
    }
    std::vector<std::int64_t> list;
    for (const auto& e : *v) {
      std::int64_t x = 0;
      // A null element becomes 0, which keeps the positions of the others, just as it becomes an
      // empty string in a string list.
      if (e.is_null()) list.push_back(0);
      else if (toInt64(e, x)) list.push_back(x);
      else typeError(name, e, "int64", "integer_list");
    }
    out = std::move(list);
  }
  return *this;
}

// Calls fn with a reader for the nested object, or not at all when the field is missing, null or
// of another type. The reader lives only during that call.
Fields& Fields::object(std::string_view name, const std::function<void(Fields&)>& fn) {
  if (const OrderedJson* v = find(name); v && !v->is_null()) {
    // Constructing the reader is what reports a value that is no object. It shares st_, so errors
    // inside fn reach the outer result(): for "address" under "User", the path is "User.address"
    // and a field "zip" is reported as "address.zip".
    Fields sub(*v, path_ + "." + std::string(name), field_ + std::string(name) + ".", st_);
    if (v->is_object()) fn(sub);
  }
  return *this;
}

// To be checked after the chain, since the get calls themselves do not signal failure.
Result<void> Fields::result() const {
  if (st_->err) return std::unexpected(*st_->err);
  return {};
}

// Set together with the error, so it holds a value when result() fails and is empty otherwise.
std::optional<Fields::TypeError> Fields::typeError() const { return st_->type; }

}  // namespace platform::json
