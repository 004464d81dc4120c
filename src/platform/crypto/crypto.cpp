/*
 * Wraps OpenSSL digests, AES and random numbers in functions on standard C++ types, and converts
 * bytes to and from base64 by hand. The functions keep no state between calls. Where OpenSSL
 * failing would leave no usable result, most of them abort the process, while fillRandom and the
 * base64 decoder report failure to the caller. The three base64 encoders share one routine and
 * differ in alphabet and padding.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace platform::crypto {

namespace {

// Lets unique_ptr release the cipher context when aesBlock returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Both directions share this path and differ only in the flag. Padding must be off before the
// update: with it on, decryption would hold the only block back and n would be 0 instead of 16.
std::array<std::uint8_t, 16> aesBlock(const std::array<std::uint8_t, 16>& key,
                                      const std::array<std::uint8_t, 16>& in, bool encrypt) {
  std::array<std::uint8_t, 16> out{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // ECB over exactly one block with padding off cannot fail short of memory exhaustion.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 || n != 16) {
    std::abort();
  }
  return out;
}

// The two alphabets differ only at positions 62 and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into four 6-bit indexes into the alphabet; "Man" gives "TWFu". A remainder of
// 1 or 2 bytes gives 2 or 3 characters, filled up to 4 with "=" if pad is set.
std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char matters: a negative char would sign-extend and overwrite the
  // neighbouring bytes in v.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // The missing low bits count as zero: "M" becomes "TQ==", or "TQ" without padding.
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Inverse of kURL; -1 marks a character outside it, which includes "+", "/" and "=".
int urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

// Computes the MAC in one call and also insists on a length of 32, so a short result is never
// returned as if complete.
std::array<std::uint8_t, 32> hmacSha256(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  std::size_t n = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &n) ||
      n != 32) {
    std::abort();
  }
  return out;
}

std::string hexLower(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  // High half first: 0xAF is written as "af".
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::array<std::uint8_t, 16> aes128EncryptBlock(const std::array<std::uint8_t, 16>& key,
                                               const std::array<std::uint8_t, 16>& block) {
  return aesBlock(key, block, true);
}

std::array<std::uint8_t, 16> aes128DecryptBlock(const std::array<std::uint8_t, 16>& key,
                                               const std::array<std::uint8_t, 16>& block) {
  return aesBlock(key, block, false);
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Aborting keeps the zero-filled buffer from being returned as if it were random.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

bool fillRandom(void* out, std::size_t n) {
  // Asking for zero bytes succeeds without touching out.
  return n == 0 || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

// The length check returns early, so timing can reveal a length mismatch, but not where contents
// of equal length differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64StdEncode(std::string_view data) { return encode(data, kStd, true); }

std::string base64URLEncode(std::string_view data) { return encode(data, kURL, true); }

std::string base64RawURLEncode(std::string_view data) { return encode(data, kURL, false); }

// Collects 6 bits per character in acc and writes 3 bytes after every fourth. Skipped line breaks
// still count in the positions that errors name.
platform::Result<std::string> base64RawURLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int have = 0;
  std::size_t lastPos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int v = urlValue(c);
    if (v < 0) return platform::fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    lastPos = i;
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // A single leftover character carries 6 bits, too few for a byte. lastPos names that character
  // even if line breaks follow it.
  if (have == 1) return platform::fail(fmt::format("illegal base64 data at input byte {}", lastPos));
  // Two characters hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and 1232 >> 4 is
  // 77, "M". Three hold 18 bits with 2 of filler, so "TWE" yields the two bytes "Ma".
  if (have == 2) {
    out += static_cast<char>(acc >> 4 & 0xff);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

}  // namespace platform::crypto
