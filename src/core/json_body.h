#pragma once
// JSON request bodies decoded into records, with errors a visitor can read: the decoder's
// own wording (Go type names, parser offsets) becomes a sentence of the request's language
// that names the field where there is one.
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/result.h"

namespace core {

// The text of a language-pack key. The site's packs (T) by default; the installation
// wizard, which has packs of its own, passes its own.
using Translate = std::function<std::string(std::string_view key)>;

// Decodes body as one JSON object and hands its members to read. On failure the error's
// message is the sentence to answer with: tr("error_bad_json") for text that does not
// parse (an empty body included), tr("error_json_object") for a value other than an
// object, and tr("error_json_field") with the field and the kind of value it takes
// (tr("json_kind_<kind>")) for a member of the wrong type.
platform::Result<void> decodeJSONBody(std::string_view body, const std::function<void(platform::json::Fields&)>& read,
                                      const Translate& tr = {});

// The site's packs, with the admin console's own text for a body that does not parse.
std::string adminJSONText(std::string_view key);

}  // namespace core
