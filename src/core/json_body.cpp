/*
 * Parses a request body, lets the caller's callback pull the members through one Fields object,
 * and turns a failure into a sentence from the language pack.
 */
#include "core/json_body.h"

#include "core/i18n.h"
#include "platform/view/gofmt.h"

namespace core {

platform::Result<void> decodeJSONBody(std::string_view body, const std::function<void(platform::json::Fields&)>& read,
                                      const Translate& tr) {
  // Calling an empty std::function would throw, so a missing tr falls back to T.
  auto text = [&](std::string_view key) { return tr ? tr(key) : T(key); };
  auto doc = platform::json::Parse(body);
  if (!doc) return platform::fail(text("error_bad_json"));
  if (!doc->is_object()) return platform::fail(text("error_json_object"));
  platform::json::Fields f(*doc, "body");
  read(f);
  // Errors gather in f while read runs, so on failure read may already have stored some members;
  // the caller must not use them.
  if (f.result()) return {};
  auto wrong = f.typeError();
  if (!wrong || wrong->field.empty()) return platform::fail(text("error_json_object"));
  return platform::fail(platform::view::goSprintf(
      text("error_json_field"), {platform::view::Value(wrong->field), platform::view::Value(text("json_kind_" + wrong->want))}));
}

std::string adminJSONText(std::string_view key) { return T(key == "error_bad_json" ? "admin.error.json" : key); }

}  // namespace core
