/*
 * Stores header fields as a plain list and searches it from the front for each lookup. Names are
 * put in canonical form when stored, yet every comparison goes through equalFold, so callers may
 * use whatever case they like.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace platform::http {

namespace {
// ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
}  // namespace

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenByte(c)) return false;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  // One byte outside the token set leaves the whole name as it was, case included.
  for (unsigned char c : name)
    if (!isTokenByte(c)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    // A hyphen makes the next letter upper case, so "content-TYPE" becomes "Content-Type".
    up = c == '-';
  }
  return out;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Entry& e) { return equalFold(e.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Entry& e) { return equalFold(e.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(canonicalHeaderKey(name), std::string(value));
    return;
  }
  // The first entry keeps its place and its stored name and takes the new value. Later entries of
  // the same name are then erased, starting one behind it so that it survives itself.
  it->second.assign(value);
  auto first = it - items_.begin();
  items_.erase(std::remove_if(items_.begin() + first + 1, items_.end(),
                              [&](const Entry& e) { return equalFold(e.first, name); }),
               items_.end());
}

// Existing entries of the name stay, and values returns them in the order they were added.
void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(canonicalHeaderKey(name), std::string(value));
}

void Headers::del(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Entry& e) { return equalFold(e.first, name); }),
               items_.end());
}

}  // namespace platform::http
