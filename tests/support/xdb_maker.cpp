/*
 * Builds an xdb file image in memory and can write it to disk. Ranges are parsed and cut into
 * pieces that stay within one two-byte prefix; the region texts go in after the zeroed header and
 * index, then one entry per piece. The index slots are filled while the entries are appended, and
 * the header last, when the offsets are known.
 */
#include "support/xdb_maker.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace testsupport {

namespace {

using Addr = std::vector<uint8_t>;

Addr parse(const std::string& s, bool v6) {
  if (v6) {
    Addr a(16);
    if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) throw std::invalid_argument("bad IPv6 " + s);
    return a;
  }
  Addr a(4);
  if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) throw std::invalid_argument("bad IPv4 " + s);
  return a;
}

void put16(std::string& b, size_t off, uint16_t v) {
  b[off] = char(v & 0xff);
  b[off + 1] = char(v >> 8);
}
void put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = char((v >> (8 * i)) & 0xff);
}
void append16(std::string& b, uint16_t v) {
  b.push_back(char(v & 0xff));
  b.push_back(char(v >> 8));
}
void append32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
}

// The address stored in an entry: IPv4 as a little-endian number, IPv6 in network order.
void appendAddr(std::string& b, const Addr& a) {
  if (a.size() == 4) {
    for (int i = 3; i >= 0; --i) b.push_back(char(a[i]));
  } else {
    b.append(reinterpret_cast<const char*>(a.data()), a.size());
  }
}

struct Piece {
  Addr start, end;
  std::string region;
};

// Splits [s, e] where the first two bytes change.
std::vector<Piece> split(Addr s, const Addr& e, const std::string& region) {
  std::vector<Piece> out;
  for (;;) {
    if (s[0] == e[0] && s[1] == e[1]) {
      out.push_back({s, e, region});
      return out;
    }
    Addr last = s;
    std::fill(last.begin() + 2, last.end(), 0xff);
    out.push_back({s, last, region});
    // Both bytes are stepped as one number so that the carry works: 1.255 is 0x01ff, plus one
    // 0x0200, which is 2.0.
    unsigned prefix = (unsigned(s[0]) << 8 | s[1]) + 1;
    s[0] = uint8_t(prefix >> 8);
    s[1] = uint8_t(prefix & 0xff);
    std::fill(s.begin() + 2, s.end(), 0);
  }
}

}  // namespace

XdbLayout buildXdb(const XdbSpec& spec) {
  // Any other combination parses the addresses as IPv4, even when the header gets an unusual
  // ipVersion.
  const bool v6 = spec.structure == 3 && spec.ipVersion == 6;
  const size_t headerLen = 256, vectorLen = 65536 * 8;

  std::vector<Piece> pieces;
  for (const auto& r : spec.ranges) {
    auto p = split(parse(r.start, v6), parse(r.end, v6), r.region);
    pieces.insert(pieces.end(), p.begin(), p.end());
  }

  XdbLayout out;
  std::string& b = out.bytes;
  b.assign(headerLen + vectorLen, '\0');

  std::map<std::string, uint32_t> regionPtr;
  for (const auto& p : pieces) {
    // Equal texts are stored once and shared by their entries. An empty region stores nothing; its
    // entries get length 0 and pointer 0.
    if (p.region.empty() || regionPtr.count(p.region)) continue;
    regionPtr[p.region] = uint32_t(b.size());
    b += p.region;
  }

  const uint32_t firstEntry = uint32_t(b.size());
  for (const auto& p : pieces) {
    uint32_t ptr = uint32_t(b.size());
    out.entryOffsets.push_back(ptr);
    appendAddr(b, p.start);
    appendAddr(b, p.end);
    append16(b, uint16_t(p.region.size()));
    append32(b, p.region.empty() ? 0 : regionPtr[p.region]);
    // Slots are 8 bytes each: 1.2.x.x uses slot 258, at offset 256 + 258 * 8 = 2320.
    size_t slot = headerLen + (size_t(p.start[0]) * 256 + p.start[1]) * 8;
    uint32_t first;
    std::memcpy(&first, b.data() + slot, 4);
    // Zero marks an unused slot, as entries start at 524544 or later. The first offset is set once
    // and the last one is overwritten by each further entry, so the ranges must come in sorted.
    if (first == 0) put32(b, slot, ptr);
    put32(b, slot + 4, ptr);
  }

  put16(b, 0, uint16_t(spec.structure));
  put16(b, 2, 1);
  put32(b, 4, 1700000000);
  put32(b, 8, pieces.empty() ? 0 : firstEntry);
  put32(b, 12, out.entryOffsets.empty() ? 0 : out.entryOffsets.back());
  if (spec.structure == 3) {
    put16(b, 16, uint16_t(spec.ipVersion));
    put16(b, 18, uint16_t(spec.ptrBytes));
  }
  return out;
}

void writeXdb(const std::filesystem::path& path, const XdbSpec& spec) {
  auto layout = buildXdb(spec);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(layout.bytes.data(), std::streamsize(layout.bytes.size()));
  if (!f) {
    std::fprintf(stderr, "writeXdb %s failed\n", path.c_str());
    std::abort();
  }
}

}  // namespace testsupport
