/*
 * Finds an address's region text in two stages: the first two address bytes pick a vector index
 * slot, whose two pointers bound a binary search over fixed-size segment entries. The matching
 * entry gives the length and offset of the text. Both stages use file offsets, and read() serves
 * them from memory or from the open file alike. A file-backed searcher moves its file position and
 * counter on each read, so one caller at a time may use it.
 */
#include "ipgeo/searcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipgeo/xdb_io.h"

namespace ipgeo {

using detail::errnoText;
using detail::le16;
using detail::le32;

namespace {

// Holds the larger of the two entry sizes, the 38 bytes of IPv6; a version with bigger entries
// would overrun the stack buffer in Search.
constexpr size_t kMaxEntrySize = 38;
constexpr size_t kSmallRegion = 32;

}  // namespace

Result<std::unique_ptr<Searcher>> Searcher::NewSearcher(const Version& version, const std::string& path,
                                                        SharedBytes vectorIndex, SharedBytes content) {
  if (content) return NewWithBuffer(version, std::move(content));
  auto f = openReadOnly(path);
  if (!f) return std::unexpected(f.error());
  std::unique_ptr<Searcher> s(new Searcher(version));
  s->handle_ = std::move(*f);
  s->vectorIndex_ = std::move(vectorIndex);
  return s;
}

std::unique_ptr<Searcher> Searcher::NewWithBuffer(const Version& version, SharedBytes content) {
  std::unique_ptr<Searcher> s(new Searcher(version));
  s->contentBuff_ = std::move(content);
  return s;
}

Result<void> Searcher::read(uint32_t off, uint8_t* out, size_t n) {
  if (contentBuff_) {
    const Bytes& c = *contentBuff_;
    // Testing off first keeps the unsigned subtraction from wrapping, and comparing the remainder
    // with n avoids an overflow in off + n.
    if (off >= c.size() || c.size() - off < n)
      return platform::fail(fmt::format("incomplete read: readed bytes should be {}", n));
    std::memcpy(out, c.data() + off, n);
    return {};
  }
  if (::lseek(handle_.fd(), off_t(off), SEEK_SET) < 0)
    return platform::wrap(fmt::format("seek to {}", off), Error(errnoText(errno)));
  // Counts read requests, not system calls: a retry after an interrupting signal isn't counted
  // again.
  ioCount_++;
  ssize_t got;
  do {
    got = ::read(handle_.fd(), out, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return platform::wrap("handle read", Error(errnoText(errno)));
  if (size_t(got) != n) return platform::fail(fmt::format("incomplete read: readed bytes should be {}", n));
  return {};
}

Result<std::string> Searcher::Search(std::string_view ipText) {
  auto ip = ParseIP(ipText);
  if (!ip) return platform::wrap(fmt::format("parse ip {}", ipText), ip.error());
  return Search(std::span<const uint8_t>(*ip));
}

Result<std::string> Searcher::Search(std::span<const uint8_t> ip) {
  const Version& v = *version_;
  if (int(ip.size()) != v.Bytes) return platform::fail(fmt::format("invalid ip address({} expected)", v.Name));
  // A whole-file searcher is shared between threads and never counts reads.
  if (!contentBuff_) ioCount_ = 0;

  // Each pair of leading bytes owns one 8-byte slot. For 1.2.x.x idx is (1 * 256 + 2) * 8 = 2064,
  // which lies at 256 + 2064 = 2320 in the file; the cached index has no header, so there idx is
  // used as it is.
  uint32_t idx = (uint32_t(ip[0]) * kVectorIndexCols + ip[1]) * kVectorIndexSize;
  uint32_t sPtr, ePtr;
  if (vectorIndex_) {
    sPtr = le32(vectorIndex_->data() + idx);
    ePtr = le32(vectorIndex_->data() + idx + 4);
  } else {
    uint8_t slot[8];
    if (contentBuff_) {
      if (auto r = read(kHeaderInfoLength + idx, slot, 8); !r) return std::unexpected(r.error());
    } else if (auto r = read(kHeaderInfoLength + idx, slot, 8); !r) {
      return platform::wrap(fmt::format("read vector index block at {}", kHeaderInfoLength + idx), r.error());
    }
    sPtr = le32(slot);
    ePtr = le32(slot + 4);
  }
  // A zero pointer means the slot has no segments, which is a normal empty answer.
  if (sPtr == 0 || ePtr == 0) return std::string();

  const uint32_t size = uint32_t(v.SegmentIndexSize);
  uint8_t entry[kMaxEntrySize];
  uint16_t dataLen = 0;
  uint32_t dataPtr = 0;
  // Both bounds are inclusive, and ePtr points at the last entry itself: with pointers 1000 and
  // 1028 and 14-byte entries h is 2, so entries 0 to 2 are searched. The bounds are signed because
  // h becomes -1 when the address lies below entry 0.
  int64_t l = 0, h = int64_t(uint32_t(ePtr - sPtr) / size);
  while (l <= h) {
    int64_t m = (l + h) >> 1;
    uint32_t p = sPtr + uint32_t(m) * size;
    if (auto r = read(p, entry, size); !r) return platform::wrap(fmt::format("read segment index at {}", p), r.error());
    std::span<const uint8_t> e(entry, size);
    if (v.IPCompare(ip, e.subspan(0, v.Bytes)) < 0) {
      h = m - 1;
    } else if (v.IPCompare(ip, e.subspan(v.Bytes, v.Bytes)) > 0) {
      l = m + 1;
    } else {
      // After the start and end addresses come a 2-byte length and a 4-byte offset; for IPv4 they
      // sit at bytes 8 and 10.
      dataLen = le16(entry + 2 * v.Bytes);
      dataPtr = le32(entry + 2 * v.Bytes + 2);
      break;
    }
  }
  // Covers both no matching segment and a match whose text is empty.
  if (dataLen == 0) return std::string();

  uint8_t small[kSmallRegion];
  Bytes large;
  uint8_t* buf = small;
  if (dataLen > kSmallRegion) {
    large.resize(dataLen);
    buf = large.data();
  }
  if (auto r = read(dataPtr, buf, dataLen); !r) return platform::wrap(fmt::format("read region at {}", dataPtr), r.error());
  return std::string(reinterpret_cast<const char*>(buf), dataLen);
}

}  // namespace ipgeo
