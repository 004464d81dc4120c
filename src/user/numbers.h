#pragma once
// Reading decimal integers from query and form values.
#include "platform/text/decimal.h"

namespace user {

inline std::optional<int64_t> parseDecimal(std::string_view s) { return platform::text::ParseDecimal(s); }

}  // namespace user
