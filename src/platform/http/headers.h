#pragma once
// Header fields of a request or response: names compared without regard to case,
// several values per name, insertion order kept.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// A byte allowed in an HTTP token (header and cookie names, media type parameters).
bool isTokenByte(unsigned char c);
// A non-empty run of token bytes.
bool isToken(std::string_view s);

// "content-type" -> "Content-Type"; names with bytes outside a token are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value of the name, "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Entry>& entries() const { return items_; }

 private:
  std::vector<Entry> items_;
};

bool equalFold(std::string_view a, std::string_view b);

}  // namespace platform::http
