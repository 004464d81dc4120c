#pragma once
// Dynamic values handed to templates: null, bool, integer, float, text (plain or
// trusted for one context), list, map (keys sorted) and record (fields in order).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::view {

// What a text value is trusted to be; only Plain is escaped everywhere.
enum class Trust { Plain, HTML, JS, URL, CSS, HTMLAttr };

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct Field;
// A record keeps its fields in declaration order; json writes them under jsonName.
struct Record {
  std::vector<Field> fields;
  const Value* find(std::string_view name) const;
  Record& add(std::string name, Value v);
  Record& add(std::string name, std::string jsonName, Value v);
};

struct Text {
  std::string s;
  Trust trust = Trust::Plain;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map, Record };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned i) : v_(int64_t(i)) {}
  Value(unsigned long i) : v_(int64_t(i)) {}
  Value(unsigned long long i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(Text{s}) {}
  Value(std::string s) : v_(Text{std::move(s)}) {}
  Value(std::string_view s) : v_(Text{std::string(s)}) {}
  Value(Text t) : v_(std::move(t)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}
  template <typename T>
  Value(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& it : items) l.emplace_back(it);
    v_ = std::make_shared<const List>(std::move(l));
  }

  static Value trusted(std::string s, Trust t) { return Value(Text{std::move(s), t}); }
  static Value html(std::string s) { return trusted(std::move(s), Trust::HTML); }
  static Value js(std::string s) { return trusted(std::move(s), Trust::JS); }
  static Value url(std::string s) { return trusted(std::move(s), Trust::URL); }
  static Value css(std::string s) { return trusted(std::move(s), Trust::CSS); }
  static Value map(std::initializer_list<std::pair<const std::string, Value>> items) {
    return Value(Map(items.begin(), items.end()));
  }

  Kind kind() const { return Kind(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isString() const { return kind() == Kind::String; }
  bool isList() const { return kind() == Kind::List; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isRecord() const { return kind() == Kind::Record; }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& str() const { return std::get<Text>(v_).s; }
  Trust trust() const { return std::get<Text>(v_).trust; }
  const List& list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& mapValue() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Record& record() const { return *std::get<std::shared_ptr<const Record>>(v_); }

  // Go's notion of truth: false, 0, empty text, empty list or map and null are false.
  bool truthy() const;
  // Go's default printed form (%v): null prints as "<nil>".
  std::string print() const;
  // The name Go's fmt reports in %!d(type=value) markers.
  std::string typeName() const;
  // JSON with <, >, &, U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
  std::string json() const;
  // The same, or nothing when a value cannot be encoded (NaN, infinity).
  std::optional<std::string> toJSON() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, Text, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>>
      v_;
};

struct Field {
  std::string name;
  std::string jsonName;  // "-" leaves the field out of JSON
  Value value;
};

// Go formatting of a float64 for the verbs g/G (prec -1: shortest, as %v), e/E and f.
std::string formatGoFloat(double d, char fmtChar = 'g', int prec = -1);
// A JSON string literal of s (with the escapes above).
std::string jsonString(std::string_view s);
// Replaces every invalid UTF-8 byte with U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace platform::view
