/*
 * Delivers one message to a robot webhook over libcurl and turns the JSON reply into success or an
 * error. sendDingTalkOnce signs the URL, adds missing keywords, builds a body for the configured
 * format and hands both to post; decodeReply then extracts the errcode that decides the outcome.
 * Transport failures are reported with a redacted URL and a text that has passed through scrub.
 * Two process-wide settings reach into post: an atomic abort flag polled during transfers, and
 * optional transport overrides guarded by a mutex.
 */
#include "notify/dingtalk_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "notify/dingtalk_messages.h"
#include "notify/dingtalk_settings.h"
#include "notify/dingtalk_webhook.h"
#include "platform/http/proxy_env.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace notify {


namespace {

constexpr size_t kMaxReplyBytes = 4096;
constexpr long kRetryErrcode = 300004;

std::mutex g_transportMu;
std::optional<DingTalkTransportOptions> g_transport;
std::atomic<bool> g_abort{false};

struct Reply {
  std::string body;
  bool truncated = false;
};

// Returning less than len makes libcurl end the transfer with CURLE_WRITE_ERROR; truncated lets
// post tell that deliberate stop from a real failure. With 4000 bytes held and 200 arriving, room
// is 96: those 96 are kept and 0 is returned. The body never exceeds the cap, so the subtraction
// cannot wrap.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  size_t room = kMaxReplyBytes - r->body.size();
  if (len > room) {
    r->body.append(data, room);
    r->truncated = true;
    return 0;  // the rest is not read
  }
  r->body.append(data, len);
  return len;
}

// A nonzero result makes libcurl abandon the transfer, which is how a request already in flight
// notices the abort flag.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_abort.load() ? 1 : 0; }

// Removes every trace of the query from a transport error text.
std::string scrub(std::string msg, const std::string& signedURL) {
  size_t q = signedURL.find('?');
  if (q == std::string::npos) return msg;
  std::string query = signedURL.substr(q + 1);
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  // An empty query must leave here: find("") matches at 0 and erases nothing, so the loop below
  // would never end.
  if (query.empty()) return msg;
  for (size_t at; (at = msg.find(query)) != std::string::npos;) msg.erase(at, query.size());
  return msg;
}

platform::Result<Reply> post(const std::string& signedURL, const std::string& body, long timeoutSec,
                             bool allowHTTP) {
  const std::string shown = dingTalkRedactURL(signedURL);
  auto transportErr = [&](const std::string& why) {
    return platform::fail(fmt::format("Post \"{}\": {}", shown, scrub(why, signedURL)));
  };
  // Checked before a handle exists, so requests started after the abort fail without touching the
  // network.
  if (g_abort.load()) return transportErr("request aborted");
  static std::once_flag curlInit;
  // Requests may start on several threads, and global initialisation must happen once, before the
  // first handle is created.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return transportErr("cannot create request");
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
  // An empty value removes the Expect header that libcurl may add to a POST, avoiding a wait for a
  // 100 Continue reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* resolve = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, signedURL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allowHTTP ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body has to outlive curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tilvar/1.0");
  // A redirect is not followed, so the signed request is not repeated against another location.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Seconds become milliseconds after a cap of one day: 10 gives 10000, while 100000 is cut to
  // 86400 and gives 86400000. Capping first keeps the product within a 32-bit long.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::min(timeoutSec, 86400L) * 1000L);
  // Without this, libcurl may use signals for timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // Progress reporting is off by default; onProgress is not called unless this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  platform::http::SetProxyFromEnvironment(h, signedURL);
  {
    // The lock covers only the copying of options into the handle, not the transfer. The resolve
    // list itself is not copied by libcurl and stays allocated until the transfer is over.
    std::lock_guard lk(g_transportMu);
    if (g_transport) {
      for (const auto& r : g_transport->resolve) resolve = curl_slist_append(resolve, r.c_str());
      if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
      if (!g_transport->caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, g_transport->caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      }
      // Comes after the environment's proxy setup and bypasses it for every host, so pinned names
      // are reached directly.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // A reply cut at the cap still counts as received. Its kept bytes go to decodeReply, which
  // succeeds if the first JSON value is complete within them.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.truncated)) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return transportErr(why);
  }
  return reply;
}

struct APIResponse {
  int64_t errcode = 0;
  std::string errmsg;
};

// An empty or non-JSON body becomes a "dingtalk response parse" error, as does a field that cannot
// be read.
platform::Result<APIResponse> decodeReply(const std::string& body) {
  platform::json::OrderedJson doc;
  try {
    std::istringstream in(body);
    in >> doc;  // the first value; what follows it is not read
  } catch (const nlohmann::json::exception& e) {
    return platform::wrap("dingtalk response parse", platform::Error(e.what()));
  }
  APIResponse r;
  platform::json::Fields f(doc, "dingTalkAPIResponse");
  f.get("errcode", r.errcode).get("errmsg", r.errmsg);
  if (auto ok = f.result(); !ok) return platform::wrap("dingtalk response parse", ok.error());
  return r;
}

}  // namespace

// Affects requests that reach the options block in post afterwards; nullopt returns to normal
// transport.
void SetDingTalkTransportForTest(std::optional<DingTalkTransportOptions> options) {
  std::lock_guard lk(g_transportMu);
  g_transport = std::move(options);
}

void abortDingTalkRequests(bool abort) { g_abort.store(abort); }

platform::Result<void> sendDingTalkOnce(const std::string& webhook, const std::string& secret, bool isRetry,
                                        const std::string& title, const std::string& text, bool atAll,
                                        const std::string& actionURL, const std::string& actionBtn) {
  // One snapshot supplies the format, timeout and HTTP permission for this attempt; a retry takes
  // a new one.
  core::DingTalkConfig cfg = dingTalkConfig();
  auto signedURL = signDingTalkWebhook(platform::text::TrimSpace(webhook), secret);
  if (!signedURL) return std::unexpected(signedURL.error());

  auto [gTitle, gText] = ensureDingTalkKeywords(title, text);
  std::string body;
  if (dingTalkIsActionCard(cfg.message_format)) {
    // Both button fields stay empty when there is no action URL, and the payload then omits them.
    // atAll has no effect in this form.
    std::string singleTitle, singleURL;
    if (!isBlank(actionURL)) {
      singleTitle = platform::text::TrimSpace(actionBtn);
      if (singleTitle.empty()) singleTitle = "查看详情";
      singleURL = actionURL;
    }
    body = dingTalkActionCardPayload(gTitle, gText, singleTitle, singleURL);
  } else {
    body = dingTalkMarkdownPayload(gTitle, gText, atAll);
  }

  auto reply = post(*signedURL, body, static_cast<long>(cfg.timeout_sec), cfg.allow_insecure_webhook);
  if (!reply) return std::unexpected(reply.error());
  auto resp = decodeReply(reply->body);
  if (!resp) return std::unexpected(resp.error());
  if (resp->errcode == 0) return {};
  // The recursive call passes isRetry as true, so there are at most two attempts. It starts from
  // the caller's arguments and signs again with a fresh timestamp. The pause blocks the calling
  // thread.
  if (resp->errcode == kRetryErrcode && !isRetry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return sendDingTalkOnce(webhook, secret, true, title, text, atAll, actionURL, actionBtn);
  }
  return platform::fail(fmt::format("dingtalk errcode={} errmsg={}", resp->errcode, resp->errmsg));
}

}  // namespace notify
