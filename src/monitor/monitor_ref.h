#pragma once
// Opaque monitor references: the id sealed in one AES-128 block under a key derived from the
// site item secret, written as 22 URL-safe base64 characters.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace monitor {

// The site item secret (app.item_url_secret, trimmed). A blank secret is generated and stored
// on first need; the first stored value wins when two callers race.
std::string SiteItemSecret();
// "tilvar_" followed by 48 URL-safe base64 characters from a secure random source.
std::string generateItemSecret();

std::array<std::uint8_t, 16> deriveMonitorURLKey(std::string_view secret);

platform::Result<std::string> EncodeMonitorRef(std::int64_t id);
platform::Result<std::int64_t> DecodeMonitorRef(std::string_view ref);
// "" when the id cannot be encoded.
std::string MonitorRefFromID(std::int64_t id);
// "/user/monitors/<ref>", or "#" when the id cannot be encoded.
std::string MonitorUserPath(std::int64_t id);

struct MonitorPathSegment {
  std::int64_t id = 0;
  bool legacy = false;  // a plain numeric id, to be redirected to the reference form
};
MonitorPathSegment ParseMonitorPathSegment(std::string_view segment);

// The same operations under an explicit secret.
platform::Result<std::string> encodeMonitorRefWithSecret(std::string_view secret, std::int64_t id);
platform::Result<std::int64_t> decodeMonitorRefWithSecret(std::string_view secret, std::string_view ref);
MonitorPathSegment parseMonitorPathSegmentWithSecret(std::string_view secret, std::string_view segment);

}  // namespace monitor
