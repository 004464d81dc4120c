#pragma once
// Writes small xdb files in ip2region's public format for the geolocation tests:
// a 256-byte header, the 65536-slot vector index (offsets of the first and the last entry,
// inclusive, of each two-byte prefix), the region texts and the sorted segment-index entries,
// ranges split where the first two address bytes change.
//
//   testsupport::XdbSpec spec;                      // structure 3, IPv4
//   spec.ranges = {{"1.0.0.0", "1.0.255.255", "中国|广东省|深圳市|电信|CN"}};
//   testsupport::writeXdb(dir / "v4.xdb", spec);
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct XdbRange {
  std::string start;   // first address, inclusive
  std::string end;     // last address, inclusive
  std::string region;  // "country|province|city|isp|code"; empty gives region length 0
};

struct XdbSpec {
  int structure = 3;   // 2 (always IPv4) or 3
  int ipVersion = 4;   // header IPVersion of a structure-3 file: 4 or 6 (other values for bad files)
  int ptrBytes = 4;    // header RuntimePtrBytes
  std::vector<XdbRange> ranges;  // sorted and not overlapping, all of the file's family
};

// Where a range ended up: the offsets of its entries (one per two-byte prefix it spans).
struct XdbLayout {
  std::string bytes;
  std::vector<uint32_t> entryOffsets;  // every entry, in file order
};

XdbLayout buildXdb(const XdbSpec& spec);
// Builds and writes the file; aborts the test run on an I/O failure.
void writeXdb(const std::filesystem::path& path, const XdbSpec& spec);

}  // namespace testsupport
