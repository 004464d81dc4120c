#pragma once
// JSON text as the Go standard library writes and reads it.
//
// Writing: nlohmann::json objects (maps) come out with sorted keys, ordered_json
// objects (records) in insertion order; strings are HTML-safe ("<", ">", "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped) and invalid UTF-8 becomes \ufffd;
// numbers follow Go's encoder (100.0 -> 100, 1e21 -> 1e+21, 1e-7 -> 1e-7).
// Reading: record fields match object keys exactly or else ignoring letter case;
// unknown keys are ignored, null leaves a field untouched, a wrong type fails.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::json {

using Json = nlohmann::json;                // map semantics: sorted keys
using OrderedJson = nlohmann::ordered_json; // record semantics: field order

std::string Marshal(const Json& v);
std::string Marshal(const OrderedJson& v);
// Go's json.MarshalIndent: each nested line starts with prefix then indent per depth.
std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);
std::string MarshalIndent(const OrderedJson& v, std::string_view prefix, std::string_view indent);

// Appends s as a quoted, HTML-safe JSON string.
void AppendString(std::string& out, std::string_view s);
// A float64 as Go's encoder prints it (NaN and infinities, which Go refuses, as null).
std::string FormatFloat(double v);

// Parses JSON text keeping object member order. Invalid UTF-8 inside the text is
// read as U+FFFD, as Go's decoder does.
Result<OrderedJson> Parse(std::string_view text);

// Decodes the members of one JSON object into record fields. Errors do not stop
// the decoding (Go goes on too); result() reports the first.
//
//   Fields f(doc, "Config");
//   f.object("server", [&](Fields& s) { s.get("host", cfg.server.host); });
//   if (auto r = f.result(); !r) ...
class Fields {
 public:
  // v should be an object; null decodes nothing; any other type is an error.
  Fields(const OrderedJson& v, std::string path);

  // The value of the last member whose key equals name, or failing that equals it
  // ignoring letter case; nullptr when none. A JSON null is returned as such.
  const OrderedJson* find(std::string_view name) const;
  // True when the member exists and is not null.
  bool present(std::string_view name) const;

  Fields& get(std::string_view name, std::string& out);
  // A text field that a person may also write as a whole number (a port): the number is
  // taken in decimal; any other type is an error.
  Fields& getTextOrInteger(std::string_view name, std::string& out);
  Fields& get(std::string_view name, std::int64_t& out);
  Fields& get(std::string_view name, int& out);
  Fields& get(std::string_view name, bool& out);
  Fields& get(std::string_view name, double& out);
  Fields& get(std::string_view name, std::optional<bool>& out);
  // null leaves the list as it was; an array replaces it.
  Fields& get(std::string_view name, std::vector<std::string>& out);
  Fields& get(std::string_view name, std::vector<std::int64_t>& out);
  // A nested record; fn is not called when the member is missing or null.
  Fields& object(std::string_view name, const std::function<void(Fields&)>& fn);

  Result<void> result() const;

  // The first error in terms a caller can word for a person: the member's path below the
  // decoded record ("name", "mail.smtp_port"; "" for the record itself) and the kind of
  // value wanted: "string", "integer", "number", "boolean", "object", "string_list" or
  // "integer_list".
  struct TypeError {
    std::string field;
    std::string want;
  };
  std::optional<TypeError> typeError() const;

 private:
  struct State {
    std::optional<Error> err;
    std::optional<TypeError> type;
  };
  Fields(const OrderedJson& v, std::string path, std::string field, std::shared_ptr<State> st);
  void typeError(std::string_view name, const OrderedJson& v, std::string_view want, std::string_view kind = {});

  const OrderedJson* obj_ = nullptr;
  std::string path_;
  std::string field_;  // path below the record, "" at the top
  std::shared_ptr<State> st_;
};

}  // namespace platform::json
