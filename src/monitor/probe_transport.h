#pragma once
// One probe attempt over one of the two shared libcurl transports.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor::probe_detail {

struct Attempt {
  bool http11Only = false;  // the HTTP/1.1 transport; otherwise HTTP/2 is negotiated over TLS
  std::string method;       // "GET" or "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  int timeoutSec = 30;      // deadline of the whole attempt, redirects included
  bool follow = false;
};

struct AttemptOutcome {
  bool requestError = false;  // the request could not be built (error holds why)
  int status = 0;             // the final response's status when error is empty
  std::string error;          // transport failure: "Get \"url\": cause", passwords masked
};

AttemptOutcome performAttempt(const Attempt& a);


}  // namespace monitor::probe_detail
