#pragma once
// Reader of ip2region xdb files: header, verification, the loaders behind the cache modes,
// the address parser and the two address-comparison rules.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ipgeo {

using platform::Error;
using platform::Result;

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline constexpr int kHeaderInfoLength = 256;
inline constexpr int kVectorIndexRows = 256;
inline constexpr int kVectorIndexCols = 256;
inline constexpr int kVectorIndexSize = 8;
inline constexpr int kVectorIndexLength = kVectorIndexRows * kVectorIndexCols * kVectorIndexSize;  // 524288

enum class IndexPolicyType : uint16_t {};

struct Header {
  uint16_t Version = 0;
  IndexPolicyType IndexPolicy{};
  uint32_t CreatedAt = 0;
  uint32_t StartIndexPtr = 0;
  uint32_t EndIndexPtr = 0;
  int IPVersion = 0;
  int RuntimePtrBytes = 0;
  std::string String() const;
};

// Address-family descriptor; exactly the two below exist and are compared by identity.
struct Version {
  int Id;
  const char* Name;
  int Bytes;
  int SegmentIndexSize;
  // query address (network order) against an address as stored in a segment-index entry
  int (*IPCompare)(std::span<const uint8_t> ip, std::span<const uint8_t> stored);
  std::string String() const;
};

extern const Version IPv4;
extern const Version IPv6;

// An open file descriptor, closed when the owner goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { close(); }
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens path read-only; the error reads "open <path>: <reason>".
Result<File> openReadOnly(const std::string& path);

Result<Header> NewHeader(std::span<const uint8_t> block);
Result<Header> LoadHeader(const File& f);
Result<void> Verify(const File& f);
Result<const Version*> VersionFromHeader(const Header& h);
Result<SharedBytes> LoadVectorIndex(const File& f);
Result<SharedBytes> LoadContent(const File& f);

// 4 bytes for IPv4 (and IPv4-mapped IPv6), 16 for other IPv6; network order.
Result<Bytes> ParseIP(std::string_view text);

}  // namespace ipgeo
