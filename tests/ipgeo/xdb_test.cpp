/*
 * Checks the xdb reader from the outside in: searches over generated files, address parsing, then
 * the loading and verifying of headers. searcherFor builds a config for a cache policy and makes
 * one searcher from it, so the same expectations can run with the file read on demand, with the
 * vector index in memory, or with the whole file in memory. Damaged or oversized files are made by
 * writing bytes directly, and the exact error text is compared.
 */
#include "ipgeo/searcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ipgeo/searcher_pool.h"
#include "ipgeo/xdb_fixture.h"
#include "support/temp_dir.h"

using namespace ipgeo;
using testsupport::TempDir;

namespace {

// The name appears in the failure trace, so a mismatch tells which cache policy it came from.
struct Mode {
  const char* name;
  int policy;
};
const Mode kModes[] = {{"file only", kNoCache}, {"vector index", kVIndexCache}, {"whole file", kBufferCache}};

// The config is a local and dies on return, so what VIndex() and CBuffer() hand over has to stay
// valid without it.
std::unique_ptr<Searcher> searcherFor(const std::string& path, const Version& v, int policy) {
  auto c = newConfig(policy, v, path, 1);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  auto s = Searcher::NewSearcher(v, path, c->VIndex(), c->CBuffer());
  EXPECT_TRUE(s.has_value()) << s.error().message;
  return std::move(*s);
}

// A failed search is recorded and then replaced by a text no range carries, so the caller's
// comparison fails too and the loop goes on.
std::string search(Searcher& s, std::string_view ip) {
  auto r = s.Search(ip);
  EXPECT_TRUE(r.has_value()) << ip << ": " << r.error().message;
  return r.value_or("<error>");
}

std::string errorOf(const Result<std::string>& r) { return r ? "<no error>" : r.error().message; }

}  // namespace

TEST(XdbSearcher, BoundsOfEveryRangeGiveItsRegionInEveryModeAndStructure) {
  TempDir dir;
  struct File {
    std::string path;
    const Version* version;
    testsupport::XdbSpec spec;
  } files[] = {
      {(dir.path() / "v4s2.xdb").string(), &IPv4, ipgeotest::v4Spec(2)},
      {(dir.path() / "v4s3.xdb").string(), &IPv4, ipgeotest::v4Spec(3)},
      {(dir.path() / "v6.xdb").string(), &IPv6, ipgeotest::v6Spec()},
  };
  for (auto& f : files) {
    testsupport::writeXdb(f.path, f.spec);
    for (const auto& m : kModes) {
      SCOPED_TRACE(f.path + " / " + m.name);
      auto s = searcherFor(f.path, *f.version, m.policy);
      for (const auto& r : f.spec.ranges) {
        EXPECT_EQ(search(*s, r.start), r.region) << r.start;
        EXPECT_EQ(search(*s, r.end), r.region) << r.end;
      }
      // just outside ranges: a neighbour within a filled slot, and an empty slot
      const char* outside = f.version == &IPv4 ? "1.2.12.10" : "2400:3201:1::2:0";
      const char* emptySlot = f.version == &IPv4 ? "5.6.7.8" : "2001:db9::1";
      EXPECT_EQ(search(*s, outside), "");
      EXPECT_EQ(search(*s, emptySlot), "");
    }
  }
}

TEST(XdbSearcher, ReadsCountedPerModeFollowTheProbesOfTheBinarySearch) {
  TempDir dir;
  testsupport::XdbSpec spec;
  // All seven ranges share the prefix 9.9, so they sit behind one index slot and the binary search
  // runs over exactly these entries.
  for (int i = 0; i < 7; ++i) {
    std::string c = "9.9." + std::to_string(i) + ".";
    spec.ranges.push_back({c + "0", c + "255", "r" + std::to_string(i)});
  }
  auto path = (dir.path() / "seven.xdb").string();
  testsupport::writeXdb(path, spec);

  // entry index -> entries probed before the match (l=0, h=6: 3, then 1 or 5, then the rest)
  const std::pair<int, int> probes[] = {{3, 1}, {1, 2}, {5, 2}, {0, 3}, {2, 3}, {4, 3}, {6, 3}};
  auto fileOnly = searcherFor(path, IPv4, kNoCache);
  auto vindex = searcherFor(path, IPv4, kVIndexCache);
  auto whole = searcherFor(path, IPv4, kBufferCache);
  // The searchers are reused across the loop, so the count must start again with each search:
  // after entry 3 with 2 reads, entry 1 is expected to give 3, not 5.
  for (auto [entry, k] : probes) {
    std::string ip = "9.9." + std::to_string(entry) + ".7";
    SCOPED_TRACE(ip);
    EXPECT_EQ(search(*vindex, ip), "r" + std::to_string(entry));
    // One read per probed entry plus one for the region. Entry 5 is found by probing 3 and then 5,
    // so k is 2 and the count is 3.
    EXPECT_EQ(vindex->GetIOCount(), k + 1);
    EXPECT_EQ(search(*fileOnly, ip), "r" + std::to_string(entry));
    // Without the index in memory, reading the slot adds one more: 4 for entry 5.
    EXPECT_EQ(fileOnly->GetIOCount(), k + 2);
    EXPECT_EQ(search(*whole, ip), "r" + std::to_string(entry));
    EXPECT_EQ(whole->GetIOCount(), 0);
  }
  // A slot holding 0 reads no entry: only the slot itself in file-only mode.
  EXPECT_EQ(search(*fileOnly, "5.5.5.5"), "");
  EXPECT_EQ(fileOnly->GetIOCount(), 1);
  EXPECT_EQ(search(*vindex, "5.5.5.5"), "");
  EXPECT_EQ(vindex->GetIOCount(), 0);
}

TEST(XdbSearcher, ParseIP) {
  const std::pair<const char*, Bytes> good[] = {
      {"1.2.3.4", {1, 2, 3, 4}},
      {"::ffff:1.2.3.4", {1, 2, 3, 4}},
      {"::ffff:102:304", {1, 2, 3, 4}},
      {"2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& [text, want] : good) {
    auto r = ParseIP(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, want) << text;
  }
  // Parsing is strict: zones, leading zeros, surrounding spaces and ports are refused, not
  // trimmed. The message repeats the input, so it ends after the colon and space for empty text.
  for (const char* bad : {"fe80::1%eth0", "01.2.3.4", "1.2.3", "256.1.1.1", " 1.2.3.4", "1.2.3.4:80", "", "2001:db8:::1"}) {
    auto r = ParseIP(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, std::string("invalid ip address: ") + bad);
  }
}

TEST(XdbSearcher, SearchErrors) {
  TempDir dir;
  auto v4 = (dir.path() / "v4.xdb").string(), v6 = (dir.path() / "v6.xdb").string();
  testsupport::writeXdb(v4, ipgeotest::v4Spec());
  testsupport::writeXdb(v6, ipgeotest::v6Spec());
  auto s4 = searcherFor(v4, IPv4, kVIndexCache);
  auto s6 = searcherFor(v6, IPv6, kVIndexCache);
  const Bytes sixteen(16, 0x20);
  // The address is valid but of the other family, and the message names the family the searcher
  // was built for.
  EXPECT_EQ(errorOf(s6->Search("1.2.3.4")), "invalid ip address(IPv6 expected)");
  EXPECT_EQ(errorOf(s4->Search(std::span<const uint8_t>(sixteen))), "invalid ip address(IPv4 expected)");
  EXPECT_EQ(errorOf(s4->Search("2001:db8::1")), "invalid ip address(IPv4 expected)");
  // Text that cannot be parsed gets the parse error even though its family would fit. The address
  // appears twice because Search puts its own prefix before the message of ParseIP.
  EXPECT_EQ(errorOf(s6->Search("fe80::1%eth0")), "parse ip fe80::1%eth0: invalid ip address: fe80::1%eth0");
  EXPECT_EQ(errorOf(s4->Search("01.2.3.4")), "parse ip 01.2.3.4: invalid ip address: 01.2.3.4");
}

TEST(XdbSearcher, RegionPastTheEndFailsAndTheSearcherStaysUsable) {
  TempDir dir;
  testsupport::XdbSpec spec;
  spec.ranges = {{"3.0.0.0", "3.0.0.255", "bad|0|0|0|0"}, {"4.0.0.0", "4.0.0.255", "good|0|0|0|0"}};
  auto layout = testsupport::buildXdb(spec);
  // point the first entry's region past the end of the file
  uint32_t off = layout.entryOffsets[0] + 10, past = uint32_t(layout.bytes.size()) + 100;
  // The pointer is overwritten lowest byte first. The entry's length is left alone, which is why
  // the error below still asks for 11 bytes, the size of bad|0|0|0|0.
  for (int i = 0; i < 4; ++i) layout.bytes[off + i] = char((past >> (8 * i)) & 0xff);
  auto path = (dir.path() / "bad.xdb").string();
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a searcher opens it.
  std::ofstream(path, std::ios::binary) << layout.bytes;

  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    auto s = searcherFor(path, IPv4, m.policy);
    EXPECT_EQ(errorOf(s->Search("3.0.0.1")),
              "read region at " + std::to_string(past) + ": incomplete read: readed bytes should be 11");
    // The same searcher is used after the failure, so a failed read must leave nothing behind that
    // spoils the next lookup.
    EXPECT_EQ(search(*s, "4.0.0.1"), "good|0|0|0|0");
  }
}

TEST(XdbFile, HeaderVersionAndLoaderErrors) {
  TempDir dir;
  auto writeBlock = [&](const std::string& name, std::string bytes) {
    auto p = (dir.path() / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    auto f = openReadOnly(p);
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  };
  // The other bytes stay zero. The structure number is at offset 0, the IP version at 16 and the
  // pointer width at 18.
  auto header = [](int structure, int ipVersion, int ptrBytes) {
    std::string h(256, '\0');
    h[0] = char(structure);
    h[16] = char(ipVersion);
    h[18] = char(ptrBytes);
    return h;
  };

  EXPECT_EQ(NewHeader(std::span<const uint8_t>(Bytes(19))).error().message, "invalid input buffer");

  // A file of only the header: the header loads, the vector index does not.
  auto onlyHeader = writeBlock("h.xdb", header(3, 4, 4));
  ASSERT_TRUE(LoadHeader(onlyHeader).has_value());
  EXPECT_TRUE(Verify(onlyHeader).has_value());
  // The index has 256 * 256 slots of 8 bytes, which makes 524288. Verify accepted this file, so
  // passing it does not mean that the index can be loaded.
  EXPECT_EQ(LoadVectorIndex(onlyHeader).error().message, "incomplete read: readed bytes should be 524288");

  auto shortFile = writeBlock("short.xdb", std::string(100, '\0'));
  EXPECT_EQ(Verify(shortFile).error().message, "loading header: incomplete read: readed bytes should be 256");

  EXPECT_EQ(Verify(writeBlock("s1.xdb", header(1, 4, 4))).error().message, "invalid version: 1");
  // A null error means success. Structure 2 is taken as IPv4 without regard to the version field,
  // here 0, while structure 3 needs 4 or 6. The number in the message is the IP version for {3, 5}
  // but the structure for {1, 4}.
  const std::tuple<int, int, const char*> versions[] = {
      {2, 0, nullptr}, {3, 4, nullptr}, {3, 6, nullptr}, {3, 5, "invalid version `5`"}, {1, 4, "invalid version `1`"}};
  for (auto [structure, ipVersion, err] : versions) {
    // The string from header() lives until the end of this statement, so the parsed header must
    // not refer to its bytes later.
    auto h = NewHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header(structure, ipVersion, 4).data()), 256));
    auto v = VersionFromHeader(*h);
    if (err) {
      EXPECT_EQ(v.error().message, err);
    } else {
      ASSERT_TRUE(v.has_value()) << structure << "/" << ipVersion;
      // Versions are compared by address: callers get a pointer to one of the two shared objects.
      EXPECT_EQ(*v, structure == 3 && ipVersion == 6 ? &IPv6 : &IPv4);
    }
  }
}

TEST(XdbFile, VerifyBoundsTheSizeByThePointerWidth) {
  TempDir dir;
  // For structure 3 the limit is 2 to the power of 8 * ptrBytes, minus 1: 2 bytes allow 65535, so
  // 65536 is one too many. Structure 2 has the four-byte limit whatever its ptrBytes. A size equal
  // to the limit passes. Widths 8 and 0 give limits of -1 and 0, which even the bare 256-byte
  // header exceeds.
  struct Case {
    int structure, ptrBytes;
    off_t size;
    const char* err;
  } cases[] = {
      {2, 0, 4294967295LL, nullptr},
      {2, 0, 4294967296LL, "xdb file exceeds the maximum supported bytes: 4294967295"},
      {3, 4, 4294967295LL, nullptr},
      {3, 2, 65536, "xdb file exceeds the maximum supported bytes: 65535"},
      {3, 8, 256, "xdb file exceeds the maximum supported bytes: -1"},
      {3, 0, 256, "xdb file exceeds the maximum supported bytes: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.structure) + "/" + std::to_string(c.ptrBytes) + "/" + std::to_string(c.size));
    auto p = (dir.path() / "big.xdb").string();
    std::string h(256, '\0');
    h[0] = char(c.structure);
    h[16] = 4;
    h[18] = char(c.ptrBytes);
    // The same file name serves all cases, so the content is replaced first and the size is set
    // afterwards.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << h;
    ASSERT_EQ(::truncate(p.c_str(), c.size), 0);  // sparse: no disk space used
    auto f = openReadOnly(p);
    ASSERT_TRUE(f.has_value());
    auto r = Verify(*f);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.err);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
  }
}
