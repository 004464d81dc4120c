#pragma once
// Go's fmt.Sprintf over template values: the verbs, flags, widths, precisions and
// argument indexes of Go, with its in-band error markers (%!d(MISSING),
// %!d(string=x), %!(EXTRA ...), %!(NOVERB)) instead of failures. Format strings may
// come from files on disk, so nothing here ever reaches the C printf family.
#include <string>
#include <string_view>
#include <vector>

#include "platform/view/value.h"

namespace platform::view {

std::string goSprintf(std::string_view format, const std::vector<Value>& args);
// Go's fmt.Sprint: operands joined, a space between two operands when neither is text.
std::string goSprint(const std::vector<Value>& args);
// Go's fmt.Sprintln: operands always separated by spaces, newline appended.
std::string goSprintln(const std::vector<Value>& args);
// strconv.Quote of s.
std::string goQuote(std::string_view s);

}  // namespace platform::view
