#pragma once
// The one outbound HTTP client (libcurl) for OAuth, the update hub, package and
// IP-library downloads. Every call states its own limits:
//
//   ClientRequest q;
//   q.url = "https://hub.example/api/v1/version?...";
//   q.timeout = std::chrono::seconds(15);
//   q.maxBodyBytes = 1 << 20;           // a longer answer is an error, not a cut
//   q.maxRedirects = 10;                // 0: a redirect answer is returned as it is
//   q.checkAddress = true;              // refuse private/local addresses at connect time
//   auto r = fetch(q);                  // Result<ClientResponse>
//
// Only http and https are spoken, also after a redirect. The usual proxy variables
// apply (http_proxy, https_proxy, no_proxy). Test overrides, read once from the
// environment and only when test switches are on (platform/env/test_switches.h): TILVAR_TEST_CA_FILE (a PEM file trusted instead of the system store) and
// TILVAR_TEST_RESOLVE (entries separated by commas: "host:port:address" resolves the name to
// that address, "host:port:connect-host:connect-port" connects there instead).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/result.h"

namespace platform::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                      // sent when not empty (or for POST/PUT/PATCH)
  std::chrono::milliseconds timeout{0};  // the whole exchange, body included; 0: none
  std::size_t maxBodyBytes = 0;          // 0: no cap (fetch needs a cap; downloads may go without)
  // fetch only: a longer answer keeps its first maxBodyBytes and ends there (ClientResponse::cut),
  // instead of being an error; the status stays readable.
  bool cutAtCap = false;
  int maxRedirects = 0;                  // redirects followed at most; more is an error
  bool checkAddress = false;
  // With checkAddress: this host passes at this port even when private or local.
  std::string allowHost;
  int allowPort = 0;
  const std::atomic<bool>* cancel = nullptr;  // set to true to stop the exchange
};

struct ClientResponse {
  int status = 0;
  Headers headers;  // of the final answer
  std::string body;
  std::string url;  // the final URL after redirects
  bool cut = false;  // cutAtCap: the body was longer than the cap and is cut there
};

// One exchange with the answer held in memory. Transport failures, a refused address, a
// body over the cap, a cancel and too many redirects are errors whose text starts with
// the method and the quoted URL ("Get \"https://x/\": ...").
Result<ClientResponse> fetch(const ClientRequest& req);

struct DownloadResult {
  int status = 0;
  Headers headers;
  int64_t contentLength = -1;  // of this answer, -1 when not given
  bool rangeIgnored = false;   // a range was asked for and the server sent the whole file (200)
  int64_t fileSize = 0;        // size of the file afterwards
};

// Streams a GET answer into a file. With rangeStart above 0 it asks for "bytes=<start>-":
// a 206 continues the file at that offset (the bytes behind it are dropped first), a 200
// rewrites it from the first byte; other statuses leave the file alone and are returned as
// they are. progress(fileSize, contentLength) follows every write. Bytes written before an
// error stay in the file, so a later call can resume.
Result<DownloadResult> download(const ClientRequest& req, const std::string& path, int64_t rangeStart,
                                const std::function<void(int64_t fileSize, int64_t contentLength)>& progress = {});

// Re-reads the test overrides (tests only; normally they are read once).
void reloadClientTestOverrides();

}  // namespace platform::http
