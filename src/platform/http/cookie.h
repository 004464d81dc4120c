#pragma once
// HTTP cookies: reading the Cookie header and writing Set-Cookie.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  std::optional<std::int64_t> expires{};  // Unix seconds
  // > 0: Max-Age=n; < 0: Max-Age=0 (delete now); 0: no Max-Age.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Default;

  // The Set-Cookie value; "" when the name is not a valid cookie name.
  std::string toString() const;
};

// Every valid cookie of the request's Cookie headers, in order (duplicates kept).
std::vector<Cookie> readCookies(const Headers& h);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> parseHTTPDate(std::string_view s);

}  // namespace platform::http
