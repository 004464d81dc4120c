#pragma once
// Robot webhooks: validation against the settings, masking for display, request signing.
#include <cstdint>
#include <string>

#include "notify/dingtalk_settings.h"
#include "platform/result.h"

namespace notify {

// "invalid dingtalk webhook url" unless the webhook is an https (or, when allowed, http)
// URL on an allow-listed host name with a path under /robot/send.
platform::Result<void> ValidateDingTalkWebhook(const std::string& webhook);
platform::Result<void> validateDingTalkWebhookWith(const std::string& webhook, const core::DingTalkConfig& s);

// "invalid dingtalk secret" unless blank or a robot signing secret of at most 128 bytes.
platform::Result<void> ValidateDingTalkSecret(const std::string& secret);

// Display form: first 8 bytes, "...", last 4 bytes; "***" for short ones; "" for blank.
std::string MaskDingTalkWebhook(const std::string& webhook);

// base64(HMAC-SHA256(secret, timestamp + "\n" + secret)).
std::string dingTalkSignature(const std::string& timestampMs, const std::string& secret);

// The webhook with "timestamp" and "sign" set and the whole query re-encoded in name order.
// A blank secret leaves the webhook unchanged.
platform::Result<std::string> signDingTalkWebhook(const std::string& webhook, const std::string& secret);
platform::Result<std::string> signDingTalkWebhookAt(const std::string& webhook, const std::string& secret,
                                                    int64_t unixMillis);

// The URL without user information, query and fragment: the only form of a webhook that may reach a log or an answer.
std::string dingTalkRedactURL(const std::string& url);

}  // namespace notify
