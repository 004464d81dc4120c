/*
 * Checks the hash, cipher, base64 and comparison helpers against fixed expected values, so a
 * mistake made alike in both directions of a round trip still shows. Decoder errors are compared
 * by their full text, including the byte offset.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

using namespace platform::crypto;

namespace {
std::string hex(const auto& a) { return hexLower(a.data(), a.size()); }
}  // namespace

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 case 2: key and message must not be swapped.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // FIPS-197 appendix C.1.
  std::array<std::uint8_t, 16> key{}, plain{};
  // Yields key bytes 00 to 0f and plaintext 00, 11, up to ff; 15 * 0x11 is 255, which still fits a
  // byte.
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    plain[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  auto sealed = aes128EncryptBlock(key, plain);
  EXPECT_EQ(hex(sealed), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(aes128DecryptBlock(key, sealed), plain);
}

TEST(Crypto, Base64Forms) {
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"中文", "5Lit5paH", "5Lit5paH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64StdEncode(c.raw), c.std);
    EXPECT_EQ(base64RawURLEncode(c.raw), c.url);
    EXPECT_EQ(*base64RawURLDecode(c.url), c.raw);
  }
  EXPECT_EQ(*base64RawURLDecode("Zm\r\n9v"), "foo") << "line breaks are skipped";
  // The offset names the first character that cannot be used: the padding at 2 here, and at 4 in
  // the last case, where a lone final character holds six bits, too few for a byte.
  EXPECT_EQ(base64RawURLDecode("Zg==").error().message, "illegal base64 data at input byte 2");
  EXPECT_EQ(base64RawURLDecode("+/+/").error().message, "illegal base64 data at input byte 0");
  EXPECT_EQ(base64RawURLDecode("Zm9vZ").error().message, "illegal base64 data at input byte 4");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}
