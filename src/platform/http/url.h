#pragma once
// URL pieces as the handlers need them: query values, escaping, path cleaning.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// Query or form values: a key maps to its values in arrival order; keys kept sorted.
class Values {
 public:
  // First value of the key, "" when absent.
  std::string get(std::string_view key) const;
  const std::vector<std::string>* values(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string key, std::string value);
  void add(std::string key, std::string value);
  void del(std::string_view key);
  bool empty() const { return m_.empty(); }
  // "a=1&b=x+y": keys in sorted order, form encoding of keys and values.
  std::string encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& all() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2"; pairs that do not decode (bad escapes, ';') are skipped.
// Returns false when any pair was skipped.
bool parseQuery(std::string_view raw, Values& out);
Values parseQuery(std::string_view raw);

// Query component escaping: space as "+", everything but A-Z a-z 0-9 - _ . ~ as %XX.
std::string queryEscape(std::string_view s);
std::optional<std::string> queryUnescape(std::string_view s);
// Path escaping as a URL path is written (keeps / and the sub-delimiters $&+,:;=@).
std::string escapePath(std::string_view s);
// A single segment: "/" escaped too.
std::string pathEscape(std::string_view s);
std::optional<std::string> pathUnescape(std::string_view s);

// The lexical cleaning of a slash path: "." and ".." resolved, repeated "/" collapsed.
// "" gives "."; the result of an absolute path stays absolute.
std::string cleanSlashPath(std::string_view p);
// The router's form: always begins with "/", and keeps a final "/".
std::string cleanPath(std::string_view p);

std::string htmlEscape(std::string_view s);

}  // namespace platform::http
