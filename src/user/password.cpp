/*
 * Hashes and checks passwords with libxcrypt's bcrypt. Setting a password runs ValidatePassword
 * and then hashPasswordNoPolicy, which draws a fresh salt and calls cryptWith; checking one calls
 * cryptWith again with the stored hash as the setting and compares the two strings. Names without
 * a usable hash are checked against a dummy hash built once per process, which
 * prepareDummyPasswordHash makes ahead of the first request.
 */
#include "user/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace user {

namespace {

constexpr int kBcryptCost = 10;
constexpr std::size_t kBcryptMaxBytes = 72;
// "$2a$10$" takes 7 characters, the salt 22 and the digest 31: 60 together.
constexpr std::size_t kBcryptHashLen = 60;

// Entries must be lower case, since isWeakPassword folds its input first. Short ones such as
// "admin" still matter: " admin " has 7 characters, passes the length rule and is caught after
// trimming.
const std::set<std::string, std::less<>>& weakPasswords() {
  static const std::set<std::string, std::less<>> set = {
      // ascending and repeated digits
      "123456", "1234567", "12345678", "123456789", "1234567890", "111111", "000000", "88888888",
      // the word itself and its usual disguises
      "password", "password1", "password123", "passw0rd",
      // keyboard runs
      "qwerty", "qwertyuiop", "asdfgh", "zxcvbnm", "qwerty123", "1qaz2wsx",
      // short letter-and-digit runs
      "abc123", "a123456", "aa123456",
      // operator accounts
      "admin", "admin123", "admin888", "root", "root123",
      // common words
      "iloveyou", "welcome", "dragon",
      // our own names
      "tilvar", "kstilvar", "kestro", "dravenlab",
  };
  return set;
}

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so two three-byte characters
// give 2, not 6.
std::size_t utf8Chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A value libxcrypt reads as bcrypt; anything else would fall back to another scheme.
bool looksLikeBcrypt(std::string_view h) {
  // The length test comes first because the indexes after it reach up to 6.
  if (h.size() != kBcryptHashLen || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  return h[4] >= '0' && h[4] <= '3' && h[5] >= '0' && h[5] <= '9';
}

// crypt_rn with its 32 KiB work area on the heap.
platform::Result<std::string> cryptWith(std::string_view password, const char* setting) {
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt reports failure by null or by a string starting with '*', which must not be stored
  // as a hash.
  if (!out || out[0] == '*') return platform::fail("bcrypt: hashing failed");
  return std::string(out);
}

}  // namespace

bool isWeakPassword(std::string_view password) {
  return weakPasswords().contains(platform::text::ToLowerASCII(platform::text::TrimASCIISpaceView(password)));
}

platform::Result<void> ValidatePassword(std::string_view password) {
  if (utf8Chars(password) < 6) return platform::fail("密码至少 6 位");
  if (password.size() > kBcryptMaxBytes) return platform::fail("密码过长（不超过 72 字节）");
  if (isWeakPassword(password)) return platform::fail("密码过于简单，请换一个更安全的密码");
  return {};
}

platform::Result<std::string> hashPasswordNoPolicy(std::string_view password) {
  // bcrypt reads a C string: a NUL byte would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) return platform::fail("密码包含无效字符");
  if (password.size() > kBcryptMaxBytes) return platform::fail("密码过长（不超过 72 字节）");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt takes the salt from the system's random source.
  if (!crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting))
    return platform::fail("bcrypt: salt generation failed");
  return cryptWith(password, setting);
}

platform::Result<std::string> HashPassword(std::string_view password) {
  if (auto r = ValidatePassword(password); !r) return std::unexpected(r.error());
  return hashPasswordNoPolicy(password);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.empty()) return false;
  if (!looksLikeBcrypt(hash)) return false;
  if (password.size() > kBcryptMaxBytes || password.find('\0') != std::string_view::npos) return false;
  // bcrypt reads the variant, cost and salt from the front of the setting and ignores the digest
  // behind them, so the right password reproduces the stored string in full.
  std::string setting(hash);
  auto got = cryptWith(password, setting.c_str());
  if (!got || got->size() != hash.size()) return false;
  return CRYPTO_memcmp(got->data(), hash.data(), hash.size()) == 0;
}

namespace {

const std::string& dummyHash() {
  // Of a random password nobody knows, at the cost every stored password is made with.
  static const std::string hash = [] {
    std::string seed = platform::crypto::randomBytes(16);
    auto h = hashPasswordNoPolicy(
        platform::crypto::hexLower(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
    return h ? *h : std::string();
  }();
  return hash;
}

}  // namespace

bool verifyPasswordOrDummy(std::string_view hash, std::string_view password) {
  if (looksLikeBcrypt(hash)) return VerifyPassword(hash, password);
  (void)VerifyPassword(dummyHash(), password);
  // The dummy result is dropped: even a match with it must not sign anyone in.
  return false;
}

void prepareDummyPasswordHash() { (void)dummyHash(); }

}  // namespace user
