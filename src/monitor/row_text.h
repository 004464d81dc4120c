#pragma once
// Small text helpers shared by the monitor data-layer modules.
#include <string>
#include <string_view>

#include "platform/db/value.h"
#include "platform/text/text.h"

namespace monitor {

inline std::string_view trimSpace(std::string_view s) { return platform::text::TrimSpaceView(s); }

// A row column as trimmed text; a missing column or NULL gives "".
inline std::string trimmedColumn(const platform::db::Row& row, std::string_view column) {
  return platform::text::TrimSpace(platform::db::toString(row, column));
}

}  // namespace monitor
