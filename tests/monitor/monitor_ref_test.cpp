#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>

#include "monitor/monitor_ref.h"
#include "core/config.h"
#include "monitor/monitor_ref_config.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using namespace monitor;
namespace crypto = platform::crypto;

namespace {

constexpr char kSecret[] = "tilvar_test-secret-one";

bool urlSafe(const std::string& s) {
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

TEST(MonitorRef, RoundTripsEveryMagnitudeAsTwentyTwoURLSafeChars) {
  for (std::int64_t id : {std::int64_t{1}, std::int64_t{2}, std::int64_t{42}, std::int64_t{255}, std::int64_t{256},
                          std::int64_t{1} << 32, std::int64_t{1} << 62, INT64_MAX - 1, INT64_MAX}) {
    auto ref = encodeMonitorRefWithSecret(kSecret, id);
    ASSERT_TRUE(ref) << id;
    EXPECT_EQ(ref->size(), 22u);
    EXPECT_TRUE(urlSafe(*ref)) << *ref;
    auto back = decodeMonitorRefWithSecret(kSecret, *ref);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, id);
    EXPECT_EQ(*encodeMonitorRefWithSecret(kSecret, id), *ref) << "same id, same reference";
  }
}

TEST(MonitorRef, DistinctIdsGiveDistinctReferences) {
  std::set<std::string> seen;
  for (std::int64_t id = 1; id <= 500; ++id) seen.insert(*encodeMonitorRefWithSecret(kSecret, id));
  EXPECT_EQ(seen.size(), 500u);
}

TEST(MonitorRef, EncodingRefusesNonPositiveIds) {
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto ref = encodeMonitorRefWithSecret(kSecret, id);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().message, "invalid id");
  }
}

TEST(MonitorRef, DecodingErrorsInOrder) {
  std::string good = *encodeMonitorRefWithSecret(kSecret, 7);
  // A block that decrypts with the right marker but id 0 or negative.
  auto sealWith = [](std::array<std::uint8_t, 16> plain) {
    auto c = crypto::aes128EncryptBlock(deriveMonitorURLKey(kSecret), plain);
    return crypto::base64RawURLEncode(std::string(reinterpret_cast<const char*>(c.data()), 16));
  };
  std::string zeroID = sealWith({0x54, 0x4d});
  std::string negID = sealWith({0x54, 0x4d, 0x80});
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "empty ref"},
      {"  \t ", "empty ref"},
      {good + "=", "illegal base64 data at input byte 22"},
      {"abc+defghijklmnopqrstu", "illegal base64 data at input byte 3"},
      {"a", "illegal base64 data at input byte 0"},
      {"AAAA", "bad ref length"},
      {good + "AA", "bad ref length"},
      {*encodeMonitorRefWithSecret("another secret", 7), "bad ref magic"},
      {zeroID, "bad id"},
      {negID, "bad id"},
  };
  for (const auto& c : cases) {
    auto r = decodeMonitorRefWithSecret(kSecret, c.in);
    ASSERT_FALSE(r) << "'" << c.in << "' decoded to " << *r;
    EXPECT_EQ(r.error().message, c.err) << "'" << c.in << "'";
  }
}

TEST(MonitorRef, SurroundingSpacesAreTrimmedAndTrailingBytesIgnored) {
  std::string good = *encodeMonitorRefWithSecret(kSecret, 99);
  EXPECT_EQ(*decodeMonitorRefWithSecret(kSecret, "  " + good + "\n"), 99);
  // Bytes 10-15 are not examined.
  auto c = crypto::aes128EncryptBlock(deriveMonitorURLKey(kSecret),
                                      {0x54, 0x4d, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(*decodeMonitorRefWithSecret(kSecret, crypto::base64RawURLEncode(
                                                     std::string(reinterpret_cast<const char*>(c.data()), 16))),
            5);
}

TEST(MonitorRef, PathSegments) {
  std::string ref = *encodeMonitorRefWithSecret(kSecret, 42);
  struct Case {
    std::string seg;
    std::int64_t id;
    bool legacy;
  } cases[] = {
      {ref, 42, false},
      {" " + ref + " ", 42, false},
      {"42", 42, true},
      {"0042", 42, true},
      {"0", 0, false},
      {"-5", 0, false},
      {"+5", 0, false},
      {"12a", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"9223372036854775807", INT64_MAX, true},
      {"9223372036854775808", 0, false},
      {"99999999999999999999", 0, false},
      {*encodeMonitorRefWithSecret("other", 42), 0, false},
  };
  for (const auto& c : cases) {
    auto got = parseMonitorPathSegmentWithSecret(kSecret, c.seg);
    EXPECT_EQ(got.id, c.id) << "'" << c.seg << "'";
    EXPECT_EQ(got.legacy, c.legacy) << "'" << c.seg << "'";
  }
}

class SiteSecret : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetConfigState(); }
  void TearDown() override { core::ResetConfigState(); }
  void load(const std::string& secret) {
    testsupport::loadTestConfig(dir.path().string(), {{"app", {{"item_url_secret", secret}}}});
  }
  testsupport::TempDir dir;
};

TEST_F(SiteSecret, ReadAtEveryCall) {
  load("  first-secret  ");
  std::string a = MonitorRefFromID(5);
  EXPECT_EQ(a, *encodeMonitorRefWithSecret("first-secret", 5)) << "secret is trimmed";
  EXPECT_EQ(MonitorUserPath(5), "/user/monitors/" + a);
  EXPECT_EQ(*DecodeMonitorRef(a), 5);
  EXPECT_EQ(ParseMonitorPathSegment(a).id, 5);

  load("second-secret");
  EXPECT_NE(MonitorRefFromID(5), a);
  auto old = DecodeMonitorRef(a);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "bad ref magic");

  EXPECT_EQ(MonitorRefFromID(0), "");
  EXPECT_EQ(MonitorUserPath(0), "#");
  EXPECT_EQ(MonitorUserPath(-3), "#");
}

TEST_F(SiteSecret, BlankSecretIsGeneratedSavedAndKept) {
  load("   ");
  std::string a = MonitorRefFromID(11);
  std::string stored = siteconfig::itemSecret();
  ASSERT_EQ(stored.rfind("tilvar_", 0), 0u) << stored;
  EXPECT_EQ(stored.size(), 7u + 48u);
  EXPECT_TRUE(urlSafe(stored.substr(7)));
  EXPECT_EQ(MonitorRefFromID(11), a) << "the generated secret must be reused";
  EXPECT_EQ(a, *encodeMonitorRefWithSecret(stored, 11));

  // It is in config.json, so references survive a restart.
  core::ResetConfigState();
  ASSERT_TRUE(core::LoadConfig((dir.path() / "config.json").string()));
  EXPECT_EQ(siteconfig::itemSecret(), stored);
  EXPECT_EQ(MonitorRefFromID(11), a);
}

TEST_F(SiteSecret, ConcurrentFirstUsesAgreeOnOneSecret) {
  load("");
  std::vector<std::string> refs(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&refs, i] { refs[i] = MonitorRefFromID(77); });
  for (auto& t : ts) t.join();
  for (const auto& r : refs) EXPECT_EQ(r, refs[0]);
  EXPECT_EQ(*DecodeMonitorRef(refs[0]), 77);
}

TEST_F(SiteSecret, WithoutConfigurationEachCallGetsAFreshSecret) {
  EXPECT_EQ(MonitorRefFromID(3).size(), 22u);
  EXPECT_EQ(siteconfig::itemSecret(), "");
  EXPECT_FALSE(siteconfig::loaded());
}
