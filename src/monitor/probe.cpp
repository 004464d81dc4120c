/*
 * Checks a URL over HTTP and reduces the answer to up or down, with a status code, an error type
 * and the elapsed time. ProbeHTTPWithOptions makes between one and four attempts: the first, a GET
 * when HEAD was turned down, one limited to HTTP/1.1 after a protocol-looking failure, and one
 * after a short pause for passing trouble. Each attempt goes through probeOnce, which builds the
 * headers, has performAttempt send the request and sorts the outcome into an error type. Those
 * error types then decide which further attempts are made and which result is kept.
 */
#include "monitor/probe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "monitor/probe_transport.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr auto kTransientRetryPause = std::chrono::milliseconds(400);

using platform::text::TrimSpaceView;

using platform::text::ToLowerASCII;

// Visible ASCII other than the listed separators; space, control bytes and bytes from 0x7f up
// fail.
bool isTokenChar(unsigned char c) {
  return c > ' ' && c < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

// "x-api-key" -> "X-Api-Key"; a name with a non-token byte stays as it is.
std::string canonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A hyphen makes the next letter upper case.
    upper = c == '-';
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Overwrites in place, so the list keeps one entry per name whatever its case; of two custom
// spellings of a header, the one visited last gives the value.
void setHeader(HeaderList& hs, const std::string& name, const std::string& value) {
  for (auto& h : hs) {
    if (sameName(h.first, name)) {
      h.second = value;
      return;
    }
  }
  hs.emplace_back(name, value);
}

// A custom header of the same name suppresses the default even when its value is empty. Custom
// names are trimmed here because applyProbeRequestHeaders trims them too.
void setHeaderIfMissing(HeaderList& hs, const ProbeHeaders& custom, const std::string& name, const std::string& value) {
  for (const auto& [k, v] : custom) {
    if (sameName(TrimSpaceView(k), name)) return;
  }
  for (const auto& h : hs) {
    if (sameName(h.first, name) && !h.second.empty()) return;
  }
  setHeader(hs, name, value);
}

HeaderList applyProbeRequestHeaders(const std::string& userAgent, const ProbeHeaders& custom) {
  HeaderList hs;
  hs.emplace_back("User-Agent", TrimSpaceView(userAgent).empty() ? std::string(kDefaultProbeUserAgent) : userAgent);
  setHeaderIfMissing(hs, custom, "Accept",
                     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  setHeaderIfMissing(hs, custom, "Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
  setHeaderIfMissing(hs, custom, "Cache-Control", "no-cache");
  setHeaderIfMissing(hs, custom, "Pragma", "no-cache");
  // Custom headers go in last, so a custom User-Agent replaces the one set above.
  for (const auto& [rawName, value] : custom) {
    std::string_view name = TrimSpaceView(rawName);
    // Blank names and a custom Host are dropped rather than sent.
    if (name.empty() || ToLowerASCII(name) == "host") continue;
    setHeader(hs, canonicalHeaderKey(name), value);
  }
  return hs;
}

ProbeResult probeOnce(bool http11Only, const std::string& method, std::string_view url, const std::string& userAgent,
                      int timeoutSec, bool follow, int expected, const ProbeHeaders& custom) {
  probe_detail::Attempt a;
  a.http11Only = http11Only;
  a.method = method;
  a.url = std::string(url);
  a.headers = applyProbeRequestHeaders(userAgent, custom);
  a.timeoutSec = timeoutSec;
  a.follow = follow;
  probe_detail::AttemptOutcome out = probe_detail::performAttempt(a);
  ProbeResult r;
  // Kept apart from network errors: neither transient nor shouldRetryHTTP11 lists request_error,
  // so such a failure is not tried again.
  if (out.requestError) {
    r.ErrorType = "request_error";
    r.ErrorMessage = out.error;
    return r;
  }
  if (!out.error.empty()) {
    r.ErrorType = classifyNetError(out.error);
    r.ErrorMessage = out.error;
    return r;
  }
  r.StatusCode = out.status;
  // An expected 200 stands for the whole 2xx range, so 204 counts as up; any other expected code
  // must match exactly.
  r.Up = expected == 200 ? (out.status >= 200 && out.status <= 299) : out.status == expected;
  if (!r.Up) r.ErrorType = "unexpected_status";
  return r;
}

// An answer from the site beats a network failure; an up result beats anything.
bool better(const ProbeResult& next, const ProbeResult& current) {
  if (next.Up) return true;
  // Between two failures of the same kind the earlier one stays: a 503 does not replace a 502, but
  // either replaces a timeout.
  return !current.Up && next.ErrorType == "unexpected_status" && current.ErrorType != "unexpected_status";
}

// Failures that may pass by themselves. Other statuses, such as 404 or 500, are taken as the
// site's settled answer.
bool transient(const ProbeResult& r) {
  if (r.Up) return false;
  const std::string& t = r.ErrorType;
  if (t == "timeout" || t == "dns_error" || t == "ssl_error" || t == "connection_error" || t == "connection_refused") {
    return true;
  }
  return t == "unexpected_status" &&
         (r.StatusCode == 429 || r.StatusCode == 502 || r.StatusCode == 503 || r.StatusCode == 504);
}

}  // namespace

// Anything but HEAD, in any case and with surrounding space, becomes GET, blank input included.
std::string normalizeProbeMethod(std::string_view method) {
  std::string m = ToLowerASCII(TrimSpaceView(method));
  return m == "head" ? "HEAD" : "GET";
}

// The first match wins, so the order matters: "tls handshake timeout" is a timeout, not an
// ssl_error, and a message with "lookup" is a dns_error even if it also says "connection refused".
std::string classifyNetError(std::string_view message) {
  std::string m = ToLowerASCII(message);
  auto has = [&](std::string_view w) { return m.find(w) != std::string::npos; };
  if (has("timeout") || has("deadline")) return "timeout";
  if (has("no such host") || has("lookup")) return "dns_error";
  if (has("tls") || has("certificate") || has("x509")) return "ssl_error";
  if (has("connection refused")) return "connection_refused";
  return "connection_error";
}

bool shouldRetryHTTP11(const ProbeResult& r) {
  if (r.Up || r.ErrorType.empty()) return false;
  // DNS failures, refused connections and unexpected statuses would not change with the HTTP
  // version, so they stop here.
  if (r.ErrorType != "timeout" && r.ErrorType != "ssl_error" && r.ErrorType != "connection_error") return false;
  std::string m = ToLowerASCII(r.ErrorMessage);
  // The message is lowered first, so these words must be lower case to match.
  for (std::string_view w : {"http2", "protocol error", "stream error", "broken header", "eof", "reset", "broken pipe",
                             "server misbehaving", "malformed"}) {
    if (m.find(w) != std::string::npos) return true;
  }
  return false;
}

ProbeResult ProbeHTTPWithOptions(std::string_view methodIn, std::string_view url, std::string_view userAgentIn,
                                 int timeoutSec, bool follow, int expected, const ProbeHeaders& custom) {
  std::string method = normalizeProbeMethod(methodIn);
  // Zero or negative becomes 30 and 90 becomes 60; the resulting limit is passed to each attempt
  // anew, not shared between them.
  if (timeoutSec < 1) timeoutSec = 30;
  if (timeoutSec > 60) timeoutSec = 60;
  std::string userAgent =
      TrimSpaceView(userAgentIn).empty() ? std::string(kDefaultProbeUserAgent) : std::string(userAgentIn);
  // Taken before the first attempt, so ResponseMs spans all attempts and the pause between them.
  const auto start = Clock::now();

  ProbeResult r = probeOnce(false, method, url, userAgent, timeoutSec, follow, expected, custom);
  // Some servers refuse HEAD yet serve GET. The GET result replaces the first one even when it is
  // worse, and later attempts stay with GET.
  if (method == "HEAD" && r.ErrorType == "unexpected_status" &&
      (r.StatusCode == 400 || r.StatusCode == 401 || r.StatusCode == 403 || r.StatusCode == 405 ||
       r.StatusCode == 501)) {
    method = "GET";
    r = probeOnce(false, method, url, userAgent, timeoutSec, follow, expected, custom);
  }
  if (shouldRetryHTTP11(r)) {
    ProbeResult next = probeOnce(true, method, url, userAgent, timeoutSec, follow, expected, custom);
    if (better(next, r)) r = std::move(next);
  }
  if (transient(r)) {
    // Blocks the calling thread.
    std::this_thread::sleep_for(kTransientRetryPause);
    // The protocol is chosen again from the result kept so far: a connection reset stays on
    // HTTP/1.1, while a 503 goes back to the unrestricted form.
    ProbeResult next = probeOnce(shouldRetryHTTP11(r), method, url, userAgent, timeoutSec, follow, expected, custom);
    if (better(next, r)) r = std::move(next);
  }
  r.ResponseMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return r;
}

std::optional<ProbeHeaders> ParseCustomHeadersJSON(std::string_view text) {
  std::string_view t = TrimSpaceView(text);
  if (t.empty() || t == "<nil>") return std::nullopt;
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ProbeHeaders out;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string rejects the whole object: {"A":"1","B":2} gives nullopt,
    // whereas {} gives an empty map.
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace monitor
