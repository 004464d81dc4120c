#pragma once
// A URL parsed and printed the way Go's net/url does, for code that must give
// the same text back (links with utm_source, endpoints derived from others).
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "mailto:x" -> "x"
  bool has_user = false;
  std::string userinfo;  // escaped form, without "@"
  std::string host;      // host[:port], escaped form
  std::string path;      // escaped form
  std::string raw_query; // without "?"
  bool force_query = false;
  std::string fragment;  // escaped form, without "#"

  std::string String() const;
  // The host without a port and without IPv6 brackets.
  std::string Hostname() const;
  std::string Port() const;
};

// nullopt where Go's url.Parse fails (control bytes, bad escapes, bad host or port,
// missing scheme before ":").
std::optional<URL> ParseURL(std::string_view raw);

// The URL with the password of its user part replaced by "***" ("https://u:***@host/"), for
// showing or logging an address without the credential it carries.
std::string maskURLPassword(std::string_view url);

}  // namespace platform::text
