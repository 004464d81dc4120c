#pragma once
// One request to a robot webhook: signing, the keyword guard, the body, the POST and its reply.
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace notify {

// Sends one message; errcode 300004 on the first attempt is retried once after 200 ms.
// No error text carries the webhook's query (access token, signature).
platform::Result<void> sendDingTalkOnce(const std::string& webhook, const std::string& secret, bool isRetry,
                                        const std::string& title, const std::string& text, bool atAll,
                                        const std::string& actionURL, const std::string& actionBtn);

// Test-only transport settings: pinned name resolution and the CA bundle to trust.
struct DingTalkTransportOptions {
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries, "host:port:address"
  std::string caFile;                // PEM bundle used instead of the system one
};
void SetDingTalkTransportForTest(std::optional<DingTalkTransportOptions> options);

// While set, requests in flight are abandoned and new ones fail at once (shutdown past its deadline).
void abortDingTalkRequests(bool abort);

}  // namespace notify
