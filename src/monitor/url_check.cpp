#include "monitor/url_check.h"
#include "platform/text/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace monitor {

namespace {

using platform::text::TrimASCIISpaceView;

using platform::text::ToLowerASCII;

URLCheckError invalidURL() { return {URLCheckErrorKind::InvalidMonitorURL, std::string(kErrInvalidMonitorURL)}; }
URLCheckError privateHost() { return {URLCheckErrorKind::PrivateHost, std::string(kErrPrivateHost)}; }

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

std::optional<URLCheckError> checkHostNotPrivate(std::string_view host) {
  return checkHostNotPrivate(host, resolveHostAddrs);
}

std::optional<URLCheckError> checkHostNotPrivate(std::string_view rawHost, const HostResolver& resolve) {
  std::string host = ToLowerASCII(TrimASCIISpaceView(rawHost));
  if (host == "localhost" || host.ends_with(".localhost")) return privateHost();
  if (auto ip = IPAddr::parse(host)) {
    if (isPrivateIP(*ip)) return privateHost();
    return std::nullopt;
  }
  auto addrs = resolve(host);
  if (!addrs) return URLCheckError{URLCheckErrorKind::DNSLookupFailed, "dns lookup failed: " + addrs.error()};
  if (addrs->empty()) return URLCheckError{URLCheckErrorKind::DNSLookupEmpty, "dns lookup empty"};
  for (const auto& ip : *addrs) {
    if (isPrivateIP(ip)) return privateHost();
  }
  return std::nullopt;
}

std::expected<std::string, URLCheckError> ValidateMonitorURL(std::string_view raw) {
  std::string_view s = TrimASCIISpaceView(raw);
  if (s.empty() || s.size() > 2048) return std::unexpected(invalidURL());
  // The probe parses with the same library, so both see the same host.
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  if (!u) return std::unexpected(invalidURL());
  std::string text(s);
  // The library is lenient about "http:///x" and "http:/x"; without "//" and a
  // non-empty authority there is no host to check.
  auto sep = text.find("://");
  if (sep == std::string::npos || sep + 3 >= text.size() || text[sep + 3] == '/' || text[sep + 3] == '\\') {
    return std::unexpected(invalidURL());
  }
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::unexpected(invalidURL());
  }
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::unexpected(invalidURL());
  std::string scheme = ToLowerASCII(std::unique_ptr<char, CurlStrFree>(part).get());
  if (scheme != "http" && scheme != "https") return std::unexpected(invalidURL());
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::unexpected(invalidURL());
  std::string host = std::unique_ptr<char, CurlStrFree>(part).get();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(invalidURL());
  if (auto err = checkHostNotPrivate(host)) return std::unexpected(*err);
  // The caller stores the text as given, with only the scheme normalised.
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(invalidURL());
  return ToLowerASCII(text.substr(0, colon)) + text.substr(colon);
}

}  // namespace monitor
