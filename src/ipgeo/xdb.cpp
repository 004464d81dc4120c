/*
 * Reads the parts of an xdb file that searching relies on, and turns address text into the bytes a
 * search compares. LoadHeader decodes the header, Verify and VersionFromHeader judge it, and the
 * two loaders fetch either the vector index or the whole file. Each loader seeks to its own start,
 * so they can run in any order on one File, but not at the same time, since they share its
 * position. System errors come back as error results.
 */
#include "ipgeo/xdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// IPv4 is stored with its lowest byte first, so the bytes 4, 3, 2, 1 stand for 1.2.3.4. Comparing
// them unreversed would break the order the binary search needs.
int compareV4(std::span<const uint8_t> ip, std::span<const uint8_t> stored) {
  // stored little-endian: reverse a copy so that it reads in network order
  uint8_t be[4] = {stored[3], stored[2], stored[1], stored[0]};
  for (int i = 0; i < 4; ++i) {
    if (ip[i] < be[i]) return -1;
    if (ip[i] > be[i]) return 1;
  }
  return 0;
}

// IPv6 is stored in network order already and is compared from the first byte on.
int compareV6(std::span<const uint8_t> ip, std::span<const uint8_t> stored) {
  for (int i = 0; i < 16; ++i) {
    if (ip[i] < stored[i]) return -1;
    if (ip[i] > stored[i]) return 1;
  }
  return 0;
}

Result<off_t> seekTo(const File& f, off_t off) {
  off_t r = ::lseek(f.fd(), off, SEEK_SET);
  if (r < 0) return platform::fail(errnoText(errno));
  return r;
}

// One read of n bytes; a short read is reported with the expected count.
Result<void> readFull(const File& f, uint8_t* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(f.fd(), buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return platform::fail("read: " + errnoText(errno));
  if (size_t(got) != n) return platform::fail(fmt::format("incomplete read: readed bytes should be {}", n));
  return {};
}

// Asks the descriptor, not the path, so the size belongs to the file that is open and the read
// position doesn't move.
Result<int64_t> fileSize(const File& f) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return platform::fail(errnoText(errno));
  return int64_t(st.st_size);
}

}  // namespace

// The last number is the entry size: two addresses, a 2-byte length and a 4-byte offset, so 4 + 4
// + 2 + 4 = 14 here and 16 + 16 + 2 + 4 = 38 for IPv6.
const Version IPv4{4, "IPv4", 4, 14, compareV4};
const Version IPv6{6, "IPv6", 16, 38, compareV6};

std::string Version::String() const {
  return fmt::format("{{Id:{}, Name:{}, Bytes:{}, IndexSize:{}}}", Id, Name, Bytes, SegmentIndexSize);
}

std::string Header::String() const {
  return fmt::format(
      "{{Version:{}, IndexPolicy:{}, CreatedAt:{}, StartIndexPtr:{}, EndIndexPtr:{}, IPVersion:{}, "
      "RuntimePtrBytes:{}}}",
      Version, uint16_t(IndexPolicy), CreatedAt, StartIndexPtr, EndIndexPtr, IPVersion, RuntimePtrBytes);
}

// Resetting fd_ makes a second close do nothing. Pool searchers depend on this, as they are closed
// explicitly and again by the destructor; otherwise a descriptor number reused meanwhile could be
// closed.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<File> openReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail(fmt::format("open {}: {}", path, errnoText(errno)));
  return File(fd);
}

Result<Header> NewHeader(std::span<const uint8_t> b) {
  // The fields take up the first 20 bytes, all little-endian; the remaining header bytes aren't
  // decoded.
  if (b.size() < 20) return platform::fail("invalid input buffer");
  Header h;
  h.Version = le16(&b[0]);
  h.IndexPolicy = IndexPolicyType(le16(&b[2]));
  h.CreatedAt = le32(&b[4]);
  h.StartIndexPtr = le32(&b[8]);
  h.EndIndexPtr = le32(&b[12]);
  h.IPVersion = le16(&b[16]);
  h.RuntimePtrBytes = le16(&b[18]);
  return h;
}

Result<Header> LoadHeader(const File& f) {
  if (auto r = seekTo(f, 0); !r) return platform::wrap("seek to the header", r.error());
  uint8_t buf[kHeaderInfoLength];
  // Asks for the full 256 bytes, so a file shorter than that fails here although the fields would
  // fit.
  if (auto r = readFull(f, buf, sizeof buf); !r) return std::unexpected(r.error());
  return NewHeader(buf);
}

Result<void> Verify(const File& f) {
  auto h = LoadHeader(f);
  if (!h) return platform::wrap("loading header", h.error());
  // The pointer width in bytes caps the file size, since an offset must be able to reach every
  // byte. Version 2 is fixed at 4, giving a limit of 2^32 - 1 = 4294967295 bytes; version 3 takes
  // the width from its header.
  int width;
  if (h->Version == 2) {
    width = 4;
  } else if (h->Version == 3) {
    width = h->RuntimePtrBytes;
  } else {
    return platform::fail(fmt::format("invalid version: {}", h->Version));
  }
  auto size = fileSize(f);
  if (!size) return platform::wrap("file stat", size.error());
  // 2^(8w) counts as 0 once it no longer fits in 64 bits, so width 8 and up admits nothing.
  int64_t limit = (8 * width >= 64) ? -1 : int64_t((uint64_t(1) << (8 * width)) - 1);
  if (*size > limit) return platform::fail(fmt::format("xdb file exceeds the maximum supported bytes: {}", limit));
  return {};
}

Result<const Version*> VersionFromHeader(const Header& h) {
  // Version 2 files are taken as IPv4 without looking at IPVersion, which counts from version 3
  // on.
  if (h.Version == 2) return &IPv4;
  if (h.Version == 3) {
    if (h.IPVersion == 4) return &IPv4;
    if (h.IPVersion == 6) return &IPv6;
    return platform::fail(fmt::format("invalid version `{}`", h.IPVersion));
  }
  return platform::fail(fmt::format("invalid version `{}`", h.Version));
}

Result<SharedBytes> LoadVectorIndex(const File& f) {
  if (auto r = seekTo(f, kHeaderInfoLength); !r) return platform::wrap("seek to vector index", r.error());
  // The index directly follows the header and has a fixed length, so a truncated file fails as an
  // incomplete read.
  auto buf = std::make_shared<Bytes>(kVectorIndexLength);
  if (auto r = readFull(f, buf->data(), buf->size()); !r) return std::unexpected(r.error());
  return SharedBytes(std::move(buf));
}

Result<SharedBytes> LoadContent(const File& f) {
  auto size = fileSize(f);
  if (!size) return platform::wrap("stat", size.error());
  if (auto r = seekTo(f, 0); !r) return platform::wrap("seek to get xdb file length", r.error());
  // The header is kept in the buffer, so file offsets work unchanged as buffer offsets.
  auto buf = std::make_shared<Bytes>(size_t(*size));
  if (auto r = readFull(f, buf->data(), buf->size()); !r) return std::unexpected(r.error());
  return SharedBytes(std::move(buf));
}

Result<Bytes> ParseIP(std::string_view text) {
  // The copy supplies the terminating zero that inet_pton needs and a string_view lacks.
  std::string s(text);
  // inet_pton refuses leading zeros in IPv4 parts and zone suffixes, like the reader must.
  if (s.find(':') == std::string::npos) {
    uint8_t v4[4];
    if (::inet_pton(AF_INET, s.c_str(), v4) == 1) return Bytes(v4, v4 + 4);
  } else {
    uint8_t v6[16];
    if (::inet_pton(AF_INET6, s.c_str(), v6) == 1) {
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, mapped, 12) == 0) return Bytes(v6 + 12, v6 + 16);
      return Bytes(v6, v6 + 16);
    }
  }
  return platform::fail(fmt::format("invalid ip address: {}", text));
}

}  // namespace ipgeo
