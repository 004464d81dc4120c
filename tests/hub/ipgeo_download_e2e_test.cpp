// IP-library download and installation through the test build's server against the hub
// stand-in: the hub check, installation with hot reload, and packages that must be refused.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/hub_site.h"
#include "support/temp_dir.h"
#include "support/xdb_maker.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readBytes;
using testsupport::sha256Hex;

std::string xdbV4(const std::string& region) {
  testsupport::XdbSpec spec;
  spec.ranges = {{"8.8.8.0", "8.8.8.255", region}};
  return testsupport::buildXdb(spec).bytes;
}

// A zip archive of the given entries (name, bytes), deflated.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "p.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves ownership of the bytes with the caller, and libzip reads them
    // only in zip_close. The entries must therefore stay alive and unchanged until then, which the
    // reference parameter gives.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written to disk here, so reading the path any earlier would not give the
  // finished zip.
  EXPECT_EQ(zip_close(z), 0);
  return readBytes(path);
}

std::string record(const std::string& file, const std::string& sha, int64_t publishedAt, const std::string& filename = "") {
  json data{{"kind", "v4"},          {"release_date", "2026-12-01"}, {"published_at", publishedAt},
            {"package_url", "http://hub.tilvar.test" + file}, {"sha256", sha}, {"title", "ip2region v4"}};
  // Left out when empty instead of sent as an empty string. The server then takes the name from
  // the end of the package URL: /ipgeo/v4-a.zip is reported as v4-a.zip.
  if (!filename.empty()) data["filename"] = filename;
  return json{{"success", true}, {"message", ""}, {"data", data}}.dump();
}

const std::string kStatusFile = "ipgeo-download.json";

struct IpgeoSite : testsupport::HubSite {
  // The v6 answer is fixed before the server starts and offers no package. Each test sets the v4
  // answer itself.
  bool open(json sections) {
    hub.setJSONFor("/api/v1/ipgeo", "kind=v6", R"({"success":true,"message":"","data":null})");
    return start(std::move(sections));
  }
  json data(const std::string& method, const std::string& target, const std::string& body = "") {
    // An answer that is not an object, or has no data, becomes null. Indexing that null yields
    // null again, so a polling caller can test is_object() and simply try again.
    auto j = callJSON(method, target, body);
    return j.is_object() ? j.value("data", json()) : json();
  }
  // The download status once it has left "running".
  json finished() {
    // Declared outside the lambda so that the last polled status is what gets returned, also when
    // the wait times out and only the expectation fails.
    json st;
    EXPECT_TRUE(until(kStatusFile, [&] {
      // A missing state reads as "" and an idle one is not "running" either, so both end the wait.
      // Call this only after a start has been accepted, or it returns whatever status was there
      // before.
      st = data("GET", "/admin/ipgeo-download-status")["download"];
      return st.is_object() && st.value("state", "") != "running";
    }));
    return st;
  }
  // Publishes a v4 package and runs a download to its end; the final status.
  json install(const std::string& file, const std::string& zipBytes, int64_t publishedAt, const std::string& filename = "",
               const std::string& sha = "") {
    // The file and its record must be on the hub before the POST, because the start itself looks
    // up the record and is refused when there is none.
    hub.addFile(file, zipBytes);
    hub.setJSONFor("/api/v1/ipgeo", "kind=v4", record(file, sha.empty() ? sha256Hex(zipBytes) : sha, publishedAt, filename));
    auto started = callJSON("POST", "/admin/ipgeo-download", "kind=v4");
    // EXPECT, since the ASSERT macros need a function returning void. After a refused start the
    // function goes on and returns the status left by an earlier task.
    EXPECT_EQ(started.value("success", false), true) << started.dump();
    return finished();
  }
  // Text of the first data-geo element on the users page. The result is "" both when no such
  // element exists and when it is empty; 9 is the length of the marker searched for.
  std::string placeLabel() {
    auto page = call("GET", "/admin/users").body;
    auto at = page.find("data-geo>");
    if (at == std::string::npos) return "";
    at += 9;
    return page.substr(at, page.find('<', at) - at);
  }
};

// Declares the site in the test's own scope, so it cannot be wrapped in a block. Sections whose
// braces contain commas need an extra pair of parentheses, or the preprocessor splits them into
// several arguments.
#define IPGEO_SITE(var, sections)  \
  TILVAR_SKIP_WITHOUT_HUB_SITE(); \
  IpgeoSite var;                  \
  ASSERT_TRUE(var.open(sections)) << var.log()

// The steps build on each other: the published times go from 1000 to 2000 and then 3000, and each
// check compares the hub with what the step before installed.
TEST(IpgeoDownloadE2E, CheckInstallReloadAndRefusals) {
  IPGEO_SITE(u, json::object());
  auto other = u.site->addUser("traveller", 2);
  ASSERT_TRUE(u.site->database->execScript("UPDATE tl_users SET last_ip='8.8.8.8' WHERE id=" + std::to_string(other.id) + ";"));
  const fs::path installed = u.dir() / "data/ip2region/ip2region_v4.xdb";
  EXPECT_EQ(u.call("GET", "/admin/ipgeo-check", "").status, 200);
  EXPECT_EQ(u.site->server.get("/admin/ipgeo-check")->status, 401);
  EXPECT_EQ(u.call("HEAD", "/admin/ipgeo-status").status, 405);

  // Nothing offered yet: a start names it; v6 has no package at all.
  u.hub.setJSONFor("/api/v1/ipgeo", "kind=v4", R"({"success":true,"message":"","data":null})");
  auto none = u.call("POST", "/admin/ipgeo-download", "kind=v4");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body)["message"], "官方暂无登记该类型 IP 库");
  EXPECT_EQ(json::parse(u.call("POST", "/admin/ipgeo-download", "kind=v5").body)["message"], "kind 无效");

  // Offered, not installed: missing and updatable.
  std::string first = makeZip({{"ip2region_v4.xdb", xdbV4("中国|广东省|深圳市|电信|CN")}});
  u.hub.addFile("/ipgeo/v4-a.zip", first);
  u.hub.setJSONFor("/api/v1/ipgeo", "kind=v4", record("/ipgeo/v4-a.zip", sha256Hex(first), 1000));
  auto check = u.data("GET", "/admin/ipgeo-check");
  EXPECT_EQ(check["v4"]["status"], "missing");
  EXPECT_EQ(check["v4"]["updatable"], true);
  EXPECT_EQ(check["v4"]["hub"]["published_at"], 1000);
  // Compared as a whole object, so an added or missing field fails too.
  EXPECT_EQ(check["v6"], (json{{"available", false}, {"error", ""}, {"hub", nullptr}, {"kind", "v6"}, {"updatable", false}}));
  EXPECT_EQ(u.placeLabel(), "");

  // Installed and loaded without a restart.
  auto st = u.install("/ipgeo/v4-a.zip", first, 1000);
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["percent"], 100);
  EXPECT_EQ(st["kind"], "v4");
  EXPECT_EQ(st["filename"], "v4-a.zip");
  EXPECT_TRUE(fs::exists(installed));
  // The record keeps the digest of the zip, not of the xdb inside it, together with the published
  // time that later checks compare with the hub's.
  auto meta = json::parse(readBytes(u.dir() / "cache/ipgeo_meta.json"));
  EXPECT_EQ(meta["v4"]["published_at"], 1000);
  EXPECT_EQ(meta["v4"]["sha256"], sha256Hex(first));
  std::string label = u.placeLabel();
  // The database holds the Chinese name while the page shows the English one, so the test looks
  // for the translated city within the label.
  EXPECT_NE(label.find("Shenzhen"), std::string::npos) << label;
  EXPECT_EQ(u.data("GET", "/admin/ipgeo-check")["v4"]["status"], "latest");

  // A newer release on the hub: outdated; installing it changes the place at once.
  std::string second = makeZip({{"db/ip2region_v4.xdb", xdbV4("中国|北京|北京市|联通|CN")}});
  u.hub.addFile("/ipgeo/v4-b.zip", second);
  u.hub.setJSONFor("/api/v1/ipgeo", "kind=v4", record("/ipgeo/v4-b.zip", sha256Hex(second), 2000));
  EXPECT_EQ(u.data("GET", "/admin/ipgeo-check")["v4"]["status"], "outdated");
  EXPECT_EQ(u.install("/ipgeo/v4-b.zip", second, 2000)["state"], "done");
  label = u.placeLabel();
  EXPECT_NE(label.find("Beijing"), std::string::npos) << label;
  const std::string installedBytes = readBytes(installed);

  // Refused packages: each leaves the installed file and the answers as they were.
  std::string corrupt = makeZip({{"ip2region_v4.xdb", std::string(4096, 'x')}});
  // A third city, so a package installed by mistake would change both the file's bytes and the
  // label.
  std::string xdb = xdbV4("中国|上海|上海市|移动|CN");
  // Each case breaks one rule and keeps the digest valid unless the digest is the point. The
  // oversize body is 80 * 1024 * 1024 + 1 bytes and no zip at all, yet the error must name the
  // size.
  struct Refusal {
    std::string name;
    std::string zip;
    std::string filename;
    std::string sha;  // "" = the zip's own digest
    std::string error;  // the error text, or its start
  } refusals[] = {
      {"two", makeZip({{"ip2region_v4.xdb", xdb}, {"README", "x"}}), "", "", "zip 内须恰好一个文件"},
      {"other-name", makeZip({{"ip2region.xdb", xdb}}), "", "", "zip 内文件名须为 ip2region_v4.xdb"},
      {"climb", makeZip({{"../ip2region_v4.xdb", xdb}}), "", "", "非法路径"},
      {"digest", makeZip({{"ip2region_v4.xdb", xdb}}), "", std::string(64, 'a'), "SHA256 校验失败"},
      {"dotdot", makeZip({{"ip2region_v4.xdb", xdb}}), "..", "", "非法文件名"},
      {"corrupt", corrupt, "", "", "xdb 文件无效"},
      {"oversize", std::string(83886081, 'z'), "", "", "包体积超过上限"},
  };
  for (const auto& c : refusals) {
    // 3000 is newer than the installed 2000, so the recorded time would move if a refused package
    // were registered.
    auto r = u.install("/ipgeo/" + c.name + ".zip", c.zip, 3000, c.filename, c.sha);
    EXPECT_EQ(r["state"], "error") << c.name;
    // rfind from position 0 can match only at the start, which makes this a prefix test; details
    // may follow the expected text.
    EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << c.name << ": " << r.dump();
    EXPECT_EQ(readBytes(installed), installedBytes) << c.name;
    EXPECT_FALSE(fs::exists(u.dir() / "cache/ipgeo-download" / (c.name + ".zip.part"))) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(u.dir() / "cache/ipgeo-download"));  // ".." removed nothing
  label = u.placeLabel();
  EXPECT_NE(label.find("Beijing"), std::string::npos) << label;
  EXPECT_EQ(json::parse(readBytes(u.dir() / "cache/ipgeo_meta.json"))["v4"]["published_at"], 2000);

  // Dismiss after an error resets to idle.
  auto idle = u.data("POST", "/admin/ipgeo-download-dismiss")["download"];
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_FALSE(idle.contains("error") || idle.contains("kind") || idle.contains("filename")) << idle.dump();
}

TEST(IpgeoDownloadE2E, OneTaskAtATimeAndDismissWhileRunning) {
  IPGEO_SITE(u, json::object());
  std::string slow(60, 's');
  u.hub.addFile("/ipgeo/slow.zip", slow);
  // The slow answer keeps the first task running while the second start and the dismiss below
  // arrive.
  u.hub.fail("/ipgeo/slow.zip", testsupport::HubFailure::Slow, -1);
  u.hub.setJSONFor("/api/v1/ipgeo", "kind=v4", record("/ipgeo/slow.zip", sha256Hex(slow), 1));
  EXPECT_EQ(u.call("POST", "/admin/ipgeo-download", "kind=v4").status, 200);
  // v6 has no package, yet the refusal names the running task: both kinds share one slot, and it
  // is checked before the missing package is reported.
  auto busy = u.call("POST", "/admin/ipgeo-download", "kind=v6");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(json::parse(busy.body)["message"], "已有 IP 库下载任务进行中");
  EXPECT_EQ(u.data("POST", "/admin/ipgeo-download-dismiss")["download"]["state"], "running");
  EXPECT_EQ(u.finished()["state"], "error");  // not a zip
  EXPECT_EQ(u.data("POST", "/admin/ipgeo-download-dismiss")["download"]["state"], "idle");
}

TEST(IpgeoDownloadE2E, PageFillsPathsAndStatusReportsTheConfiguredPath) {
  IPGEO_SITE(u, (json{{"ipgeo", {{"v4_xdb_path", "custom/v4.xdb"}}}}));
  // A file at the fixed path, installed by hand (no record).
  fs::create_directories(u.dir() / "data/ip2region");
  { std::ofstream(u.dir() / "data/ip2region/ip2region_v4.xdb", std::ios::binary) << xdbV4("中国|广东省|深圳市|电信|CN"); }
  // Only offered, never downloaded in this test, so its content need not be a valid database.
  std::string pkg = makeZip({{"ip2region_v4.xdb", "x"}});
  u.hub.addFile("/ipgeo/p.zip", pkg);
  u.hub.setJSONFor("/api/v1/ipgeo", "kind=v4", record("/ipgeo/p.zip", sha256Hex(pkg), 5));

  auto status = u.data("GET", "/admin/ipgeo-status");
  EXPECT_EQ(status["v4"]["path"], "custom/v4.xdb");
  // The status looks at the configured path, where nothing exists, and not at the fixed path that
  // holds the file.
  EXPECT_EQ(status["v4"]["exists"], false);
  EXPECT_EQ(status["v6"]["path"], "data/ip2region/ip2region_v6.xdb");
  EXPECT_EQ(status["download"]["state"], "idle");
  EXPECT_EQ(status["meta"], json::object());
  auto check = u.data("GET", "/admin/ipgeo-check");
  // The check looks at the fixed path instead, so the answer is not "missing". Without a record
  // the local time counts as 0, and 0 is older than the hub's 5.
  EXPECT_EQ(check["v4"]["status"], "outdated");
  EXPECT_EQ(check["v4"]["local_published_at"], 0);

  // config.json without the paths gets them back when the page is opened.
  auto cfg = json::parse(readBytes(u.dir() / "config.json"));
  cfg.erase("ipgeo");
  { std::ofstream(u.dir() / "config.json") << cfg.dump(2); }
  auto page = u.call("GET", "/admin/ipgeo-upgrade");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-ipgeo-page"), std::string::npos);
  auto saved = json::parse(readBytes(u.dir() / "config.json"));
  // The file no longer held this value, so it comes from the settings the running server had
  // loaded; v6 was never configured and gets the default path.
  EXPECT_EQ(saved["ipgeo"]["v4_xdb_path"], "custom/v4.xdb");
  EXPECT_EQ(saved["ipgeo"]["v6_xdb_path"], "data/ip2region/ip2region_v6.xdb");
}

}  // namespace
