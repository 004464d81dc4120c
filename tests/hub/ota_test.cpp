// Package names, versions and files in the package directory, and the hub's package record
// with its address checks, against the hub stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/official_brand.h"
#include "hub/ipgeo_download.h"
#include "hub/ota_download.h"
#include "hub/ota_files.h"
#include "hub/ota_package.h"
#include "platform/thread/thread_start.h"
#include "support/hub_site.h"
#include "support/hub_standin.h"
#include "support/temp_dir.h"

namespace {

TEST(OTAFiles, NameRuleBaseNamesAndSafeJoin) {
  // The expected names below belong to the tilvar product, so the brand is put back to its default
  // before the name rule is asked.
  core::ResetOfficialBrand();
  struct Case {
    std::string name;
    bool allowed;
  };
  // The rule looks at the last path component only, with both slash kinds as separators:
  // "..\\x\\tilvar-10.0.12.zip" passes, while a trailing slash leaves nothing to match. That
  // component must be lower case throughout, carry exactly three numeric parts and no suffix on
  // the version, and may end in .part once.
  std::vector<Case> cases = {
      {"tilvar-3.49.5.zip", true},          {"tilvar-3.49.5.zip.part", true},
      {"Tilvar-3.49.5.zip", false},         {"tilvar-3.49.5.ZIP", false},
      {"tilvar-3.49.5-beta.zip", false},    {"tilvar-3.49.zip", false},
      {"kstilvar-3.49.5.zip", false},       {"tilvar-3.49.5.zip.part.part", false},
      {"dir/tilvar-3.49.5.zip", true},      {"..\\x\\tilvar-10.0.12.zip", true},
      {"tilvar-3.49.5.zip/", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::otaAllowedBasename(c.name), c.allowed) << c.name;
  // Mixed separators are cut at the last one of either kind, and the trailing space goes too.
  EXPECT_EQ(hub::filepathBaseSafe("a\\b/c.zip "), "c.zip");
  // The directory part of the name is dropped before joining, so "../../etc/" cannot climb out of
  // the root. The root's own trailing slash is not doubled.
  EXPECT_EQ(*hub::otaSafeJoin("/srv/site/", "../../etc/tilvar-3.49.5.zip"), "/srv/site/tilvar-3.49.5.zip");
  // A base name that breaks the package name rule gives an error, not a path, so callers must
  // check the result before using it.
  auto bad = hub::otaSafeJoin("/srv/site", "passwd");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "invalid argument");
  // The version is found behind a directory and before .part. A foreign product name gives an
  // empty string, not an error.
  EXPECT_EQ(hub::parseOTAVersionFromName("x/tilvar-3.49.5.zip.part"), "3.49.5");
  EXPECT_EQ(hub::parseOTAVersionFromName("other-3.49.5.zip"), "");
}

TEST(OTAFiles, VersionOrder) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The result is 1 when a is newer, -1 when it is older and 0 when they tie. Parts compare as
  // numbers, so 3.49.10 beats 3.49.9, and a missing part counts as 0. A leading v and a suffix
  // such as -beta carry no weight. A part that is no number counts as 0, and so does one too large
  // for 64 bits, which is why the twenty nines tie with "0".
  std::vector<Case> cases = {{"3.49", "3.49.0", 0},       {"3.49.10", "3.49.9", 1}, {"3.50.0-beta", "3.50.0", 0},
                             {"v3.1", "3.2", -1},         {"", "0", 0},             {"1.x.2", "1.0.2", 0},
                             {"99999999999999999999", "0", 0}, {"2.0+build5", "1.9.9", 1}};
  for (const auto& c : cases) EXPECT_EQ(hub::otaSemVerCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(OTAFiles, ListOrderAndDigest) {
  core::ResetOfficialBrand();
  testsupport::TempDir dir;
  // Two versions differ in digit count (3.49.5 and 3.9.0) and one version exists both whole and
  // partial, so the sort has to settle both questions. The last two names must be left out of the
  // list.
  for (const char* n : {"tilvar-3.49.5.zip", "tilvar-3.49.5.zip.part", "tilvar-3.50.0.zip.part", "tilvar-3.9.0.zip",
                        "notes.txt", "tilvar-3.49.5.ZIP"})
    dir.write(n, "x");
  std::filesystem::create_directory(dir.path() / "tilvar-4.0.0.zip");  // a folder is no package
  auto list = hub::scanOTAFiles(dir.path().string());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.filename);
  // Newest version first, by number: 3.49.5 comes before 3.9.0, which a plain text sort would
  // reverse. For equal versions the whole package precedes its part file.
  EXPECT_EQ(names, (std::vector<std::string>{"tilvar-3.50.0.zip.part", "tilvar-3.49.5.zip", "tilvar-3.49.5.zip.part",
                                             "tilvar-3.9.0.zip"}));
  EXPECT_TRUE((*list)[0].is_partial);
  EXPECT_EQ((*list)[1].version, "3.49.5");

  dir.write("tilvar-1.0.0.zip", "abc");
  std::string path = (dir.path() / "tilvar-1.0.0.zip").string();
  // The file holds "abc" and the expected digest is given in upper case. The comparison ignores
  // case, and the digest handed back is lower case.
  auto [ok, digest] = hub::verifyOTAFileSHA256(path, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_TRUE(ok);
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hub::verifyOTAFileSHA256(path, std::string(64, '0')).first);
  // No expected digest: a readable file passes with its digest, a missing one fails without.
  EXPECT_EQ(hub::verifyOTAFileSHA256(path, ""), std::make_pair(true, digest));
  EXPECT_EQ(hub::verifyOTAFileSHA256(path + ".none", ""), std::make_pair(false, std::string()));
}

// The finished part file moves onto the package name: a rename, and a copy where the rename
// cannot work because the part file lies on another file system.
TEST(OTAFiles, ReplaceRenamesOrCopiesAcrossFileSystems) {
  testsupport::TempDir dir;
  // This file lies outside the temporary folder, so the process id keeps test runs at the same
  // time from sharing it, and the test has to remove it itself.
  const std::filesystem::path other = "/dev/shm/tilvar-replace-" + std::to_string(::getpid()) + ".part";
  struct stat a{}, b{};
  // Different device numbers mean different file systems. If either stat fails the answer is
  // false, and the copy case is skipped rather than run as a second rename.
  bool twoFileSystems = ::stat("/dev/shm", &a) == 0 && ::stat(dir.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  struct Case {
    std::string name;
    std::filesystem::path src;
  } cases[] = {{"same file system", dir.path() / "tilvar-3.49.5.zip.part"}, {"across file systems", other}};
  const std::string content(100000, 'p');
  const auto dst = dir.path() / "tilvar-3.49.5.zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip leaves the whole test, but the rename case stands first in the table and has been
    // checked by then.
    if (c.src == other && !twoFileSystems) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    { std::ofstream(c.src, std::ios::binary) << content; }
    ::chmod(c.src.c_str(), 0600);
    { std::ofstream(dst, std::ios::binary) << "an older package"; }
    // Both streams were closed by the end of their braces, so the full contents are written before
    // the call. The target already exists each time, so replacing an older package is part of the
    // check.
    auto r = hub::otaReplaceFile(c.src.string(), dst.string());
    std::error_code ec;
    // Whether the source survived is noted first, then it is removed, and only then can an
    // assertion end the test. In another order a failure would leave the file behind in /dev/shm.
    bool srcLeft = std::filesystem::exists(c.src, ec);
    std::filesystem::remove(c.src, ec);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testsupport::readBytes(dst), content);
    EXPECT_FALSE(srcLeft);
    // A copy is a new file of the usual mode; a rename keeps the part file's.
    EXPECT_EQ(std::filesystem::status(dst).permissions() & std::filesystem::perms::all,
              c.src == other ? std::filesystem::perms(0644) : std::filesystem::perms(0600));
  }
}

TEST(OTAPackage, RecordChecksInOrder) {
  core::ResetOfficialBrand();
  testsupport::HubStandIn hub;
  // A second live server on loopback: its address must be refused although something answers
  // there, because only the configured hub's own host and port are exempt.
  testsupport::MiniHttpServer elsewhere([](const testsupport::MiniRequest&) { return testsupport::MiniReply{}; });
  core::setHubBaseOverride(hub.url(""));
  // Upper case on purpose: the accepted record must come back with the digest in lower case.
  const std::string sha(64, 'A');
  const std::string own = hub.url("/pkg/tilvar-3.49.5.zip");
  // The extra text is spliced in right after the digest, inside the data object, so it has to
  // begin with a comma.
  auto record = [&](const std::string& url, const std::string& extra = "") {
    return R"({"success":true,"data":{"package_url":")" + url + R"(","package_sha256":")" + sha + "\"" + extra + "}}";
  };
  struct Case {
    std::string name, body, error;  // error "" = accepted
    int status = 200;
  };
  const std::string addr = "升级包下载地址无效（须为公网 http/https，禁止内网地址）";
  // The message shows which check stopped a record. Status comes before size and content, so a 500
  // over the cap still reports 500. Product and edition are compared without regard to case, as
  // "TILVAR" and "Free" pass. A package_filename in the record is held to the name rule in place
  // of the one in the address, and an address ending in a slash yields no name at all.
  std::vector<Case> cases = {
      {"own hub, name from the address", record(own, R"(,"package_size":1.9,"package_edition":"Free","package_product":"TILVAR")"), ""},
      {"ftp", record("ftp://example.com/tilvar-3.49.5.zip"), addr},
      {"private address", record("https://10.0.0.5/tilvar-3.49.5.zip"), addr},
      {"localhost name", record("https://foo.localhost/tilvar-3.49.5.zip"), addr},
      {"IPv6 loopback", record("https://[::1]/tilvar-3.49.5.zip"), addr},
      {"loopback at another port", record(elsewhere.url("/tilvar-3.49.5.zip")), addr},
      // The download connects to nothing local but the configured hub: refused here already.
      {"local hub port, not the configured hub", record("http://127.0.0.1:8101/tilvar-3.49.5.zip"), addr},
      {"localhost hub port, not the configured hub", record("http://localhost:8101/tilvar-3.49.5.zip"), addr},
      {"data as an array", R"({"success":true,"data":[]})", "版本接口响应无效"},
      {"success false", R"({"success":false,"message":"ok really","data":{}})", "版本接口响应无效"},
      {"not JSON", "<html>", "版本接口响应无效"},
      {"hub error", "{}", "版本接口返回 500", 500},
      {"hub error over the size cap", std::string(5 << 20, ' ') + "{}", "版本接口返回 500", 500},
      {"record over the size cap", std::string(5 << 20, ' ') + "{}", "版本接口响应无效"},
      // Whole before the cap, padded past it: a cut answer is refused even when it decodes.
      {"record followed by padding over the size cap", record(own) + std::string(5 << 20, ' '), "版本接口响应无效"},
      {"JSON null", "null", "版本接口响应无效"},
      {"no package", R"({"success":true,"data":{"package_url":" "}})", "当前型号暂无可用升级包"},
      {"other product", record(own, R"(,"package_product":"kstilvar")"), "升级包产品型号不匹配"},
      {"other edition", record(own, R"(,"package_edition":"pro")"), "升级包功能档不匹配"},
      {"short digest", R"({"success":true,"data":{"package_url":")" + own + R"(","package_sha256":"abc"}})",
       "官方未提供有效的 SHA256"},
      {"name of another product", record(own, R"(,"package_filename":"Tilvar-3.49.5.zip")"), "升级包文件名与本机型号不符"},
      {"address ending in a slash", record(hub.url("/pkg/")), "升级包文件名与本机型号不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setJSON("/api/v1/version", c.body, c.status);
    auto r = hub::fetchHubOTAPackage(false);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->SHA256, std::string(64, 'a'));
      // The record gave no package_filename, so this comes from the last segment of the address.
      EXPECT_EQ(r->Filename, "tilvar-3.49.5.zip");
      // The fractional size 1.9 is cut to 1, not rounded to 2 and not refused.
      EXPECT_EQ(r->Size, 1);
      EXPECT_EQ(r->URL, own);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
  // The query does not depend on the hub's answer, so looking at the last request is enough.
  EXPECT_EQ(hub.log("/api/v1/version").back().query, "current=3.49.4&edition=free&product=tilvar&release=20261118");
  core::ResetOfficialBrand();
}

TEST(IpgeoHub, AnswersAndTheirMessages) {
  core::ResetOfficialBrand();
  testsupport::HubStandIn hub;
  core::setHubBaseOverride(hub.url(""));
  const std::string overCap = std::string(300000, ' ') + "{}";
  // The digest field is called sha256 here, not package_sha256 as in the version record.
  auto offer = [&](const std::string& url) {
    return R"({"success":true,"data":{"package_url":")" + url + R"(","sha256":")" + std::string(64, 'A') + "\"}}";
  };
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // "" = no error
    // Success without a package is a result of its own, apart from an error; the row with null
    // data expects it.
    bool package = false;
  };
  // The hub's own message is used once trimmed, and a blank one falls back to the general text.
  // Null data means no package is on offer, while data of the wrong type is an error.
  const Case cases[] = {
      {"JSON null", "null", 200, "Hub 返回失败"},
      {"success false with a message", R"({"success":false,"message":" none for v4 "})", 200, "none for v4"},
      {"success false, blank message", R"({"success":false,"message":" "})", 200, "Hub 返回失败"},
      {"hub error over the size cap", overCap, 500, "Hub 返回 HTTP 500"},
      {"answer over the size cap", overCap, 200, "Hub 响应解析失败"},
      {"record followed by padding over the size cap", offer(hub.url("/ipgeo/v4.zip")) + std::string(300000, ' '), 200,
       "Hub 响应解析失败"},
      {"not JSON", "<html>", 200, "Hub 响应解析失败"},
      {"data not a record", R"({"success":true,"data":[1]})", 200, "Hub 数据包解析失败"},
      {"data null", R"({"success":true,"data":null})", 200, ""},
      {"local hub port, not the configured hub", offer("http://127.0.0.1:8101/v4.zip"), 200, "官方下载地址不安全，已拒绝"},
      {"the configured hub", offer(hub.url("/ipgeo/v4.zip")), 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setJSON("/api/v1/ipgeo", c.body, c.status);
    auto r = hub::fetchHubIpgeoPackage("v4");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().what();
    // The outer result tells failure from success, and the inner optional tells whether a package
    // was offered. Both have to be checked before the fields are read.
    ASSERT_EQ(r->has_value(), c.package);
    if (c.package) {
      EXPECT_EQ((*r)->Filename, "v4.zip");
      EXPECT_EQ((*r)->SHA256, std::string(64, 'a'));
    }
  }
  core::ResetOfficialBrand();
}

// A download whose thread cannot start ends in error and gives its slot back: the next start is
// not refused as busy. In this process, against the stand-in, in a folder of its own.
TEST(HubDownloads, ARefusedThreadStartEndsInErrorAndFreesTheSlot) {
  core::ResetOfficialBrand();
  testsupport::HubStandIn hub;
  core::setHubBaseOverride(hub.url(""));
  testsupport::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so the old one is kept and restored at the
  // end, before the temporary folder is deleted.
  std::filesystem::current_path(dir.path());
  hub.addFile("/pkg/tilvar-3.49.5.zip", "zip");
  hub.setJSON("/api/v1/version", R"({"success":true,"data":{"package_url":")" + hub.url("/pkg/tilvar-3.49.5.zip") +
                                     R"(","package_sha256":")" + std::string(64, 'a') + "\"}}");
  hub.setJSON("/api/v1/ipgeo", R"({"success":true,"data":{"package_url":")" + hub.url("/ipgeo/v4.zip") +
                                   R"(","sha256":")" + std::string(64, 'a') + "\"}}");
  const std::string notStarted = "无法启动下载任务";
  // The second round is the proof that the slot was freed: had the first kept it, the start would
  // be refused as busy and the message would differ.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    platform::thread::FailNextStartsForTest(1);
    auto ota = hub::StartOTADownload(false, false);
    ASSERT_FALSE(ota);
    EXPECT_EQ(ota.error().message, notStarted);
    // The failure must show in two places, the returned error and the status snapshot, since a
    // page that polls sees only the latter.
    EXPECT_EQ(hub::otaStatusSnapshot().State, "error");
    EXPECT_EQ(hub::otaStatusSnapshot().Error, notStarted);

    platform::thread::FailNextStartsForTest(1);
    auto geo = hub::StartIpgeoDownload("v4");
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error().what(), notStarted);
    EXPECT_EQ(hub::ipgeoStatusSnapshot().State, "error");
    EXPECT_EQ(hub::ipgeoStatusSnapshot().Error, notStarted);
  }
  // The version record was fetched, but without a thread the package itself was never requested.
  EXPECT_TRUE(hub.log("/pkg/tilvar-3.49.5.zip").empty());
  // Zero clears the forced failures, so later tests in this process can start threads.
  platform::thread::FailNextStartsForTest(0);
  std::filesystem::current_path(cwd);
  core::ResetOfficialBrand();
}

}  // namespace
