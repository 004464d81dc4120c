#pragma once
// Splits an SQL script into single statements.
#include <string>
#include <string_view>
#include <vector>

namespace platform::db {

// Splits at ";" outside quoted text ('...', "...", `...`, with backslash escapes and doubled
// quotes) and outside comments. Comments ("-- ", "#", "/* */") are removed; executable comments
// ("/*!...*/", "/*M!...*/") are kept. Statements come back trimmed; empty ones are dropped.
std::vector<std::string> splitSQLStatements(std::string_view script);

}  // namespace platform::db
