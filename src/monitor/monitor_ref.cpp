/*
 * Seals a positive id into one AES block and reads it back. The block holds two marker bytes, the
 * id as eight big-endian bytes and six zero bytes; its key comes from hashing a fixed label and
 * the site secret. Decoding undoes these steps and accepts the result when the marker matches and
 * the id is positive. The functions taking a secret do the work, while the shorter-named ones
 * check their input and then fetch the secret through SiteItemSecret, which may generate and store
 * one.
 */
#include "monitor/monitor_ref.h"

#include <charconv>
#include <cstring>

#include "monitor/monitor_ref_config.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace monitor {

namespace crypto = platform::crypto;

namespace {

// Fixed for the life of the site: changing either invalidates every reference handed out.
constexpr char kRefKeyLabel[] = "tilvar/monitor-ref/v1:";
// The label is hashed without its terminating zero byte, hence the minus one here and in
// deriveMonitorURLKey.
static_assert(sizeof(kRefKeyLabel) - 1 == 22);
constexpr std::uint8_t kRefMarker[2] = {0x54, 0x4d};

using platform::text::TrimASCIISpaceView;

}  // namespace

std::string SiteItemSecret() {
  std::string stored(TrimASCIISpaceView(siteconfig::itemSecret()));
  if (!stored.empty()) return stored;
  std::string fresh = generateItemSecret();
  // There is no configuration to store into yet; a later call gets another secret, so a reference
  // sealed with this one does not decode then.
  if (!siteconfig::loaded()) return fresh;  // serves this one call only
  // A failed save still leaves the value in memory, which serves until the process ends.
  (void)siteconfig::storeItemSecretIfBlank(fresh);
  // Read back instead of returning fresh, since a concurrent caller may have stored its own secret
  // first and both must seal with the same one.
  std::string now(TrimASCIISpaceView(siteconfig::itemSecret()));
  return now.empty() ? fresh : now;
}

std::string generateItemSecret() { return "tilvar_" + crypto::base64RawURLEncode(crypto::randomBytes(36)); }

std::array<std::uint8_t, 16> deriveMonitorURLKey(std::string_view secret) {
  std::string material(kRefKeyLabel, sizeof(kRefKeyLabel) - 1);
  material.append(secret);
  auto digest = crypto::sha256(material);
  // The first 16 of the 32 digest bytes become the AES-128 key.
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

platform::Result<std::string> encodeMonitorRefWithSecret(std::string_view secret, std::int64_t id) {
  if (id <= 0) return platform::fail("invalid id");
  std::array<std::uint8_t, 16> block{};
  block[0] = kRefMarker[0];
  block[1] = kRefMarker[1];
  auto u = static_cast<std::uint64_t>(id);
  // Highest byte first: id 258 fills block[2] to block[9] with 0 0 0 0 0 0 1 2.
  for (int i = 0; i < 8; ++i) block[2 + i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  auto sealed = crypto::aes128EncryptBlock(deriveMonitorURLKey(secret), block);
  return crypto::base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

platform::Result<std::int64_t> decodeMonitorRefWithSecret(std::string_view secret, std::string_view ref) {
  ref = TrimASCIISpaceView(ref);
  if (ref.empty()) return platform::fail("empty ref");
  auto raw = crypto::base64RawURLDecode(ref);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != 16) return platform::fail("bad ref length");
  std::array<std::uint8_t, 16> block{};
  std::memcpy(block.data(), raw->data(), 16);
  auto plain = crypto::aes128DecryptBlock(deriveMonitorURLKey(secret), block);
  // A block sealed under another secret decrypts to unrelated bytes, which this check is there to
  // turn away.
  if (plain[0] != kRefMarker[0] || plain[1] != kRefMarker[1]) return platform::fail("bad ref magic");
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | plain[2 + i];
  auto id = static_cast<std::int64_t>(u);
  if (id <= 0) return platform::fail("bad id");
  return id;
}

MonitorPathSegment parseMonitorPathSegmentWithSecret(std::string_view secret, std::string_view segment) {
  segment = TrimASCIISpaceView(segment);
  if (segment.empty()) return {};
  // The sealed form is tried first; "42" is too short to decode to 16 bytes, so it falls through
  // to the digits and returns as legacy id 42.
  if (auto id = decodeMonitorRefWithSecret(secret, segment); id && *id > 0) return {*id, false};
  for (char c : segment) {
    if (c < '0' || c > '9') return {};
  }
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), id);
  // Rejects "0" and digit strings too large for int64.
  if (ec != std::errc() || end != segment.data() + segment.size() || id <= 0) return {};
  return {id, true};
}

platform::Result<std::string> EncodeMonitorRef(std::int64_t id) {
  // Checked before SiteItemSecret, so a bad id does not cause a secret to be generated and saved.
  if (id <= 0) return platform::fail("invalid id");
  return encodeMonitorRefWithSecret(SiteItemSecret(), id);
}

platform::Result<std::int64_t> DecodeMonitorRef(std::string_view ref) {
  if (TrimASCIISpaceView(ref).empty()) return platform::fail("empty ref");
  return decodeMonitorRefWithSecret(SiteItemSecret(), ref);
}

std::string MonitorRefFromID(std::int64_t id) {
  auto ref = EncodeMonitorRef(id);
  return ref ? *ref : std::string();
}

std::string MonitorUserPath(std::int64_t id) {
  auto ref = MonitorRefFromID(id);
  if (ref.empty()) return "#";
  return "/user/monitors/" + ref;
}

MonitorPathSegment ParseMonitorPathSegment(std::string_view segment) {
  if (TrimASCIISpaceView(segment).empty()) return {};
  return parseMonitorPathSegmentWithSecret(SiteItemSecret(), segment);
}

}  // namespace monitor
